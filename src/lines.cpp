/*
 * Cuts a byte stream into lines. A line that lies within one chunk reaches the callback as a view
 * into that chunk, uncopied; the pieces of a longer one gather in buf_ until its line feed
 * arrives. Finish delivers what remains and clears the state for another stream.
 */
#include "lines.h"

#include <cstring>
#include <utility>

namespace tev {

LineSplitter::LineSplitter(LineFn onLine, OverflowFn onOverflow, size_t maxBytes)
    : onLine_(std::move(onLine)), onOverflow_(std::move(onOverflow)), max_(maxBytes) {}

void LineSplitter::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  onLine_(line);
}

void LineSplitter::emitBuffered() {
  inBufferedLine_ = true;
  emit(buf_);
  inBufferedLine_ = false;
}

std::string LineSplitter::TakeLine() {
  if (!inBufferedLine_) return {};
  // Clearing the flag makes a second call for the same line return an empty string.
  inBufferedLine_ = false;
  if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
  return std::exchange(buf_, std::string());
}

void LineSplitter::reset() {
  if (buf_.capacity() > kKeptBufferBytes) {
    std::string().swap(buf_);
  } else {
    buf_.clear();
  }
}

void LineSplitter::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - chunk.data()) : chunk.size();
    if (discarding_) {
      // Still inside an overlong line that was already reported.
      if (!nl) return;
      discarding_ = false;
      chunk.remove_prefix(take + 1);
      continue;
    }
    // The line with its line feed must fit the bound.
    size_t lineBytes = buf_.size() + take + (nl ? 1 : 0);
    // Without a line feed yet, one byte must stay free for it: with max_ 10, nine bytes are kept
    // and ten overflow.
    if (lineBytes > max_ || (!nl && buf_.size() + take >= max_)) {
      reset();
      if (onOverflow_) onOverflow_();
      if (!nl) {
        discarding_ = true;
        return;
      }
      chunk.remove_prefix(take + 1);
      continue;
    }
    if (!nl) {
      buf_.append(chunk);
      return;
    }
    if (buf_.empty()) {
      emit(chunk.substr(0, take));
    } else {
      buf_.append(chunk.substr(0, take));
      emitBuffered();
      reset();
    }
    chunk.remove_prefix(take + 1);
  }
}

void LineSplitter::Finish() {
  if (!discarding_ && !buf_.empty()) emitBuffered();
  reset();
  discarding_ = false;
}

}  // namespace tev
