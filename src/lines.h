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

 private:
  void emit(std::string_view line);
  void reset();

  LineFn onLine_;
  OverflowFn onOverflow_;
  size_t max_;
  std::string buf_;
  bool discarding_ = false;
};

}  // namespace tev
