// Bounded line framing for byte streams: feed chunks, get whole lines (line feed
// removed, and a carriage return right before it). A line longer than the bound
// is discarded up to its line end and reported once; reading goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tev {

inline constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;
// A buffer that grew beyond this for one large line or event is freed after it
// rather than kept for the next.
inline constexpr size_t kKeptBufferBytes = 64 * 1024;

// A ByteBuffer of this size or more has pages of its own rather than a block
// of the heap. Below it, the next large event finds the heap's pages resident
// where the last one left them: pages mapped afresh for each event of a
// megabyte cost a page fault every 4 KiB, and they were resident beside the
// heap's, never in their place.
inline constexpr size_t kMappedBufferBytes = 4 * 1024 * 1024;

// Bytes gathered in one block grown by realloc, which can extend a large block
// where it lies; a std::string copies all it holds each time it grows. A very
// large one is mapped: it grows by moving its pages, without a copy.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept { *this = std::move(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;

  void Append(std::string_view bytes);
  // Never a null pointer, not even empty: readers may hand it to memcpy.
  std::string_view View() const { return data_ ? std::string_view(data_.get(), size_) : std::string_view("", 0); }
  size_t Size() const { return size_; }
  size_t Capacity() const { return capacity_; }
  bool Empty() const { return size_ == 0; }
  void PopBack() { size_--; }
  // Empty, keeping a block of up to kKeptBufferBytes for the next use.
  void Reset();

 private:
  struct FreeBlock {
    size_t mapped;  // the size of the mapping; 0 (as value-initialised) for a block of the heap
    void operator()(char* p) const;
  };
  std::unique_ptr<char, FreeBlock> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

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
  size_t HeldBytes() const { return buf_.Capacity(); }
  // Only inside onLine: the buffer the line was gathered in from several chunks,
  // holding just the line, so that a caller keeping a large line need not copy
  // it; empty when the line came straight from one chunk. The view onLine got
  // must not be read after this.
  ByteBuffer TakeLine();

 private:
  void emit(std::string_view line);
  void emitBuffered();

  LineFn onLine_;
  OverflowFn onOverflow_;
  size_t max_;
  ByteBuffer buf_;
  bool discarding_ = false;
  bool inBufferedLine_ = false;  // onLine runs on the line in buf_
};

}  // namespace tev
