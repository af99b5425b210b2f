// Bounded line framing for byte streams: feed chunks, get whole lines (line feed
// removed, and a carriage return right before it). A line longer than the bound
// is discarded up to its line end and reported once; reading goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tev {

inline constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;
// A buffer that grew beyond this for one large line or event is freed after it
// rather than kept for the next.
inline constexpr size_t kKeptBufferBytes = 64 * 1024;

class LineSplitter {
 public:
  using LineFn = std::function<void(std::string_view line)>;
  using OverflowFn = std::function<void()>;

  // maxBytes bounds a line counted with its line end.
  LineSplitter(LineFn onLine, OverflowFn onOverflow = nullptr, size_t maxBytes = kMaxLineBytes);

  void Feed(std::string_view chunk);
  // End of stream: a last line without a line feed is delivered.
  void Finish();
  // Memory held for a line not yet complete.
  size_t HeldBytes() const { return buf_.capacity(); }
  // Only inside onLine: the buffer the line was gathered in from several chunks,
  // holding just the line, so that a caller keeping a large line need not copy
  // it; empty when the line came straight from one chunk. The view onLine got
  // must not be read after this.
  std::string TakeLine();

 private:
  void emit(std::string_view line);
  void emitBuffered();
  void reset();

  LineFn onLine_;
  OverflowFn onOverflow_;
  size_t max_;
  std::string buf_;
  bool discarding_ = false;
  bool inBufferedLine_ = false;  // onLine runs on the line in buf_
};

}  // namespace tev
