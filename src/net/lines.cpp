/*
 * Cuts a byte stream into lines, copying only what it must. A line that lies whole in one chunk is
 * handed to the callback as a view of that chunk; one that spans chunks is gathered in a
 * ByteBuffer first. Between calls to Feed the state is the gathered bytes plus a flag that the
 * rest of an overlong line is being skipped, and Finish delivers what is left and clears both.
 */
#include "net/lines.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace tev {

LineSplitter::LineSplitter(LineFn onLine, OverflowFn onOverflow, size_t maxBytes)
    : onLine_(std::move(onLine)), onOverflow_(std::move(onOverflow)), max_(maxBytes) {}

void LineSplitter::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  onLine_(line);
}

void ByteBuffer::FreeBlock::operator()(char* p) const {
  if (mapped > 0) {
    ::munmap(p, mapped);
  } else {
    std::free(p);
  }
}

// The source is left empty with zero capacity and can be used again. LineSplitter needs this:
// after TakeLine has moved buf_ out, Feed still resets it and gathers the next line in it.
ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  data_ = std::move(other.data_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

void ByteBuffer::Append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) {
    // At least doubling keeps regrowth rare: 100 bytes held in 128, plus 50 more, asks for 256
    // rather than 150. It also means a mapped block is never small enough to go back to realloc.
    size_t want = std::max(size_ + bytes.size(), 2 * capacity_);
    char* grown = nullptr;
    if (want < kMappedBufferBytes) {
      grown = static_cast<char*>(std::realloc(data_.get(), want));
    } else {
      static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      // Rounded up to whole pages: with 4096-byte pages, 5,000,000 becomes 5,001,216. The rounded
      // size is kept as the capacity, since mremap and munmap are later given it as the mapping's
      // length.
      want = (want + page - 1) / page * page;
      void* m = MAP_FAILED;
      if (data_ && data_.get_deleter().mapped > 0) {
        m = ::mremap(data_.get(), capacity_, want, MREMAP_MAYMOVE);
      } else {
        m = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED && size_ > 0) std::memcpy(m, data_.get(), size_);
        if (m != MAP_FAILED) data_.reset();
      }
      if (m != MAP_FAILED) grown = static_cast<char*>(m);
    }
    // When growing fails, data_ still owns the old block and its bytes, so the buffer is unchanged
    // after the throw. On success realloc or mremap has already consumed the old block, so it is
    // released below, not freed a second time.
    if (!grown) throw std::bad_alloc();  // as a std::string would
    (void)data_.release();
    data_ = std::unique_ptr<char, FreeBlock>(grown, FreeBlock{want >= kMappedBufferBytes ? want : 0});
    capacity_ = want;
  }
  if (!bytes.empty()) std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ByteBuffer::Reset() {
  size_ = 0;
  if (capacity_ > kKeptBufferBytes) {
    data_.reset();
    capacity_ = 0;
  }
}

void LineSplitter::emitBuffered() {
  inBufferedLine_ = true;
  emit(buf_.View());
  inBufferedLine_ = false;
}

ByteBuffer LineSplitter::TakeLine() {
  if (!inBufferedLine_) return {};
  inBufferedLine_ = false;
  // emit took the carriage return off its view only; the buffer still ends with it.
  if (!buf_.Empty() && buf_.View().back() == '\r') buf_.PopBack();
  return std::move(buf_);
}

void LineSplitter::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - chunk.data()) : chunk.size();
    if (discarding_) {
      if (!nl) return;
      discarding_ = false;
      chunk.remove_prefix(take + 1);
      continue;
    }
    // The line with its line feed must fit the bound.
    size_t lineBytes = buf_.Size() + take + (nl ? 1 : 0);
    // With a bound of 10, nine bytes and a line feed fit. Ten bytes without a line feed are
    // already too many, since the line feed would be the eleventh, so the overflow is reported
    // without waiting for the line's end.
    if (lineBytes > max_ || (!nl && buf_.Size() + take >= max_)) {
      buf_.Reset();
      if (onOverflow_) onOverflow_();
      if (!nl) {
        discarding_ = true;
        return;
      }
      chunk.remove_prefix(take + 1);
      continue;
    }
    if (!nl) {
      buf_.Append(chunk);
      return;
    }
    if (buf_.Empty()) {
      emit(chunk.substr(0, take));
    } else {
      buf_.Append(chunk.substr(0, take));
      emitBuffered();
      buf_.Reset();
    }
    chunk.remove_prefix(take + 1);
  }
}

void LineSplitter::Finish() {
  if (!discarding_ && !buf_.Empty()) emitBuffered();
  buf_.Reset();
  discarding_ = false;
}

}  // namespace tev
