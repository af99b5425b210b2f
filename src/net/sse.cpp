#include "net/sse.h"

#include <cstring>

namespace tev {
namespace {

// Length of the white space rune that starts at s, or 0.
size_t leadingSpace(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (s.size() < 3) return 0;
      if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the white space rune that ends s, or 0.
size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return leadingSpace(s.substr(s.size() - 1));
  for (size_t n : {size_t(2), size_t(3)}) {
    if (s.size() >= n && leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = leadingSpace(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = trailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// ---- SSEParser ----

SSEParser::SSEParser(DispatchFn onEvent, size_t maxLine, size_t maxData, DropFn onDrop)
    : onEvent_(std::move(onEvent)),
      onDrop_(std::move(onDrop)),
      maxData_(maxData),
      lines_([this](std::string_view l) { line(l); }, [this] { overflows_++; }, maxLine) {}

void SSEParser::Feed(std::string_view chunk) { lines_.Feed(chunk); }

void SSEParser::Finish() { lines_.Finish(); }

void SSEParser::endEvent() {
  eventType_.clear();
  // Cleared at every boundary, dispatched or not, so data without an event
  // name cannot pile up; a large event's buffer is given back.
  eventData_.Reset();
  dataStart_ = 0;
  dropping_ = false;
  sawData_ = false;
  dataSeen_ = 0;
}

void SSEParser::ReleaseData() {
  eventData_.Reset();
  dataStart_ = 0;
}

void SSEParser::line(std::string_view l) {
  if (l.empty()) {
    lastEventID_ = idBuffer_;
    const std::string& type = eventType_.empty() && sawData_ ? defaultEvent_ : eventType_;
    if (!type.empty()) {
      if (!dropping_) {
        onEvent_(type, TrimSpace(eventData_.View().substr(dataStart_)));
      } else if (onDrop_) {
        onDrop_("event \"" + type + "\": its data exceeds the limit of " + std::to_string(maxData_) +
                " bytes (at least " + std::to_string(dataSeen_) + " bytes)");
      }
    }
    endEvent();
    return;
  }
  if (hasPrefix(l, "event:")) {
    std::string_view name = TrimSpace(l.substr(6));
    endEvent();
    eventType_.assign(name);
  } else if (hasPrefix(l, "data:")) {
    sawData_ = true;
    l.remove_prefix(5);
    dataSeen_ += l.size();
    if (dropping_) return;
    if (dataSeen_ > maxData_) {
      dropping_ = true;
      eventData_ = ByteBuffer();
      dataStart_ = 0;
      return;
    }
    // A large first line keeps the buffer it was gathered in, its field name
    // skipped, instead of being copied once more.
    if (eventData_.Empty() && l.size() > kKeptBufferBytes) {
      if (ByteBuffer whole = lines_.TakeLine(); !whole.Empty()) {
        eventData_ = std::move(whole);
        dataStart_ = eventData_.Size() - l.size();
        return;
      }
    }
    eventData_.Append(l);
  } else if (hasPrefix(l, "id:")) {
    l.remove_prefix(3);
    if (!l.empty() && l[0] == ' ') l.remove_prefix(1);
    // The event-stream standard ignores an id holding NUL.
    if (l.find('\0') == std::string_view::npos) idBuffer_.assign(l);
  } else if (hasPrefix(l, "retry:")) {
    l.remove_prefix(6);
    if (!l.empty() && l[0] == ' ') l.remove_prefix(1);
    // Only ASCII digits count; a value too long to be a sane delay is ignored too.
    if (l.empty() || l.size() > 9) return;
    long long ms = 0;
    for (char c : l) {
      if (c < '0' || c > '9') return;
      ms = ms * 10 + (c - '0');
    }
    retry_ = ms;
  }
}

}  // namespace tev
