#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/byte_set.h"
#include "base/format.h"
#include "base/json_escapes.h"

namespace tev {
namespace {

using json_escapes::kEscaped;
using json_escapes::kUnescaped;

// The parser's own tree builder with a depth count: the value being built is
// handed back even when parsing stops early, and nothing throws.
class BoundedDOM : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit BoundedDOM(json& root) : json_sax_dom_parser(root, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
  bool end_object() {
    depth_--;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
  bool end_array() {
    depth_--;
    return json_sax_dom_parser::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error = ex.what();
    return false;
  }

  std::string error;
  bool tooDeep = false;

 private:
  bool enter() {
    if (++depth_ <= kMaxJSONDepth) return true;
    tooDeep = true;
    return false;
  }
  int depth_ = 0;
};

size_t utf8Sequence(const unsigned char* p, size_t n, size_t& bad);
int hex4(const unsigned char* p);

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// How deeply the plain reader nests before it leaves a text to nlohmann, so
// that its recursion stays small on any stack.
constexpr int kPlainJSONDepth = 64;

// ParseJSON's fast path: objects, arrays, strings, integers of up to 18 digits
// (not "-0"), true, false and null, nested at most kPlainJSONDepth deep, with
// valid UTF-8 and no lone surrogate. It reads what it takes as nlohmann does,
// each string unescaped once, straight into the value; anything else (floats,
// text to repair, every fault) it gives up on, for nlohmann to read.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Whole(json& out) {
    space();
    if (!value(out, 0)) return false;
    space();
    return p_ == end_;
  }

 private:
  void space() {
    while (p_ < end_ && isSpace(*p_)) p_++;
  }

  bool value(json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"':
        // Read straight into the value's own string rather than moved into it.
        out = json::value_t::string;
        return string(out.get_ref<json::string_t&>());
      case 't': return literal("true", out, true);
      case 'f': return literal("false", out, false);
      case 'n': return literal("null", out, nullptr);
      default: return integer(out);
    }
  }

  template <typename V>
  bool literal(std::string_view word, json& out, V v) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    out = v;
    return true;
  }

  bool object(json& out, int depth) {
    if (depth >= kPlainJSONDepth) return false;
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    std::string key;
    return items('}', [&] {
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      space();
      if (p_ == end_ || *p_ != ':') return false;
      p_++;
      space();
      // A key given twice finds its first member, whose value the last one
      // replaces, as nlohmann's parser does; the hint spares a search for keys
      // that come in ascending order.
      return value(members.emplace_hint(members.end(), key, nullptr)->second, depth + 1);
    });
  }

  bool array(json& out, int depth) {
    if (depth >= kPlainJSONDepth) return false;
    out = json::array();
    auto& values = out.get_ref<json::array_t&>();
    return items(']', [&] { return value(values.emplace_back(), depth + 1); });
  }

  // The container whose opening byte is at p_, each of its items read by one,
  // up to close.
  template <typename One>
  bool items(char close, const One& one) {
    p_++;
    space();
    if (p_ < end_ && *p_ == close) {
      p_++;
      return true;
    }
    while (true) {
      if (!one()) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == close) {
        p_++;
        return true;
      }
      if (*p_ != ',') return false;
      p_++;
      space();
    }
  }

  // Up to 18 digits, which every integer kind holds, without the forms whose
  // kind the two parsers choose differently ("-0") or that are not JSON ("01").
  bool integer(json& out) {
    bool negative = *p_ == '-';
    const char* digits = p_ + (negative ? 1 : 0);
    const char* q = digits;
    std::uint64_t v = 0;
    while (q < end_ && *q >= '0' && *q <= '9' && q - digits < 19) v = v * 10 + static_cast<std::uint64_t>(*q++ - '0');
    size_t n = static_cast<size_t>(q - digits);
    if (n == 0 || n > 18 || (*digits == '0' && (n > 1 || negative))) return false;
    if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E' || (*q >= '0' && *q <= '9'))) return false;
    p_ = q;
    if (negative) {
      out = -static_cast<std::int64_t>(v);
    } else {
      out = v;
    }
    return true;
  }

  // The string at p_ (its opening quote) into out; false on anything the
  // general parser would read otherwise: invalid UTF-8 and lone surrogates,
  // which it repairs, and every fault.
  bool string(std::string& out) {
    const char* from = p_ + 1;
    size_t escapes = 0;
    const char* close = closingQuote(from, escapes);
    if (!close) return false;
    // Keys and short values of plain ASCII stay in the string's own buffer: the
    // block room below would put each of them on the heap.
    const size_t length = static_cast<size_t>(close - from);
    if (escapes == 0 && length < kBlock && plainASCII(from, close)) {
      out.assign(from, length);
      p_ = close + 1;
      return true;
    }
    // Each escape is one byte shorter unescaped at least, so out is sized
    // once; the room for one block more lets every block be copied whole
    // before it is looked at.
    out.resize(static_cast<size_t>(close - from) - escapes + kBlock);
    char* w = out.data();
    const char* r = from;
    while (true) {
      r = copyPlain(r, w);
      auto c = static_cast<unsigned char>(*r);
      if (c == '\\') {
        // Before close, so its next byte is in the string.
        char plain = kUnescaped[static_cast<unsigned char>(r[1])];
        if (plain != 0) {
          *w++ = plain;
          r += 2;
        } else if (r[1] != 'u' || !unicode(r, close, w)) {
          return false;
        }
        continue;
      }
      if (c == '"') break;
      if (c < 0x20) return false;
      size_t bad = 0;
      size_t len = utf8Sequence(reinterpret_cast<const unsigned char*>(r), static_cast<size_t>(close - r), bad);
      if (len == 0) return false;
      std::memcpy(w, r, len);
      w += len;
      r += len;
    }
    out.resize(static_cast<size_t>(w - out.data()));
    p_ = close + 1;
    return true;
  }

  static constexpr ptrdiff_t kBlock = 16;

  static bool plainASCII(const char* p, const char* end) {
    for (; p < end; p++) {
      auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c >= 0x80) return false;
    }
    return true;
  }

  // The quote that ends the string whose first byte is at p, or null; escapes
  // gets how many escapes come before it.
  const char* closingQuote(const char* p, size_t& escapes) const {
#if defined(__SSE2__)
    // Within a block each backslash hides the byte after it, which may be the
    // first of the next block.
    while (end_ - p >= kBlock) {
      unsigned quotes = BlockMask(p, ByteSet::Of("\""));
      unsigned slashes = BlockMask(p, ByteSet::Of("\\"));
      unsigned hidden = 0;
      unsigned starts = 0;
      for (unsigned b = slashes; b != 0;) {
        unsigned low = b & (0u - b);
        unsigned next = low << 1;  // the escaped byte
        starts |= low;
        hidden |= next;
        b &= ~(low | next);
      }
      unsigned ends = quotes & ~hidden;
      // Only the escapes before the end are the string's.
      if (ends) starts &= (ends & (0u - ends)) - 1;
      for (; starts != 0; starts &= starts - 1) escapes++;
      if (ends) return p + __builtin_ctz(ends);
      // An escape whose escaped byte is in the next block.
      bool carried = (hidden >> kBlock) & 1;
      if (carried && end_ - p == kBlock) return nullptr;
      p += kBlock + carried;
    }
#endif
    while (p < end_ && *p != '"') {
      if (*p == '\\') {
        if (end_ - p < 2) return nullptr;
        escapes++;
        p++;
      }
      p++;
    }
    return p < end_ ? p : nullptr;
  }

  // What ends a plain run inside a string: what a literal escapes, and the
  // start of a UTF-8 sequence, which is checked.
  static constexpr ByteSet kStops = kEscaped.PlusHigh();

  // Copies the bytes from r up to the next one that needs a look to w, both
  // moved along; returns where r stopped. A block may be copied past that
  // byte, into the room string() keeps, to be overwritten.
  const char* copyPlain(const char* r, char*& w) const {
#if defined(__SSE2__)
    while (end_ - r >= kBlock) {
      std::memcpy(w, r, kBlock);
      if (unsigned bits = BlockMask(r, kStops)) {
        int k = __builtin_ctz(bits);
        w += k;
        return r + k;
      }
      r += kBlock;
      w += kBlock;
    }
#endif
    while (true) {
      auto c = static_cast<unsigned char>(*r);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return r;
      *w++ = *r++;
    }
  }

  // The \u escape at r (with its low half, for a high surrogate) written at w
  // in UTF-8, both moved past it.
  static bool unicode(const char*& r, const char* close, char*& w) {
    if (close - r < 6) return false;
    int unit = hex4(reinterpret_cast<const unsigned char*>(r + 2));
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    std::uint32_t cp = static_cast<std::uint32_t>(unit);
    r += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (close - r < 6 || r[0] != '\\' || r[1] != 'u') return false;
      int low = hex4(reinterpret_cast<const unsigned char*>(r + 2));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<std::uint32_t>(low - 0xDC00);
      r += 6;
    }
    if (cp < 0x80) {
      *w++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *w++ = static_cast<char>(0xC0 | (cp >> 6));
      *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *w++ = static_cast<char>(0xE0 | (cp >> 12));
      *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *w++ = static_cast<char>(0xF0 | (cp >> 18));
      *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

Result<json> parse(std::string_view text, bool whole, json* partial) {
  // The plain reader refuses invalid UTF-8 and lone surrogates, so a text it
  // reads needs no repair, and that scan is skipped.
  if (whole) {
    json fast;
    if (PlainReader(text).Whole(fast)) return fast;
  }
  std::string repaired;
  if (RepairJSONText(text, repaired)) text = repaired;
  json value;
  BoundedDOM dom(value);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &dom, nlohmann::detail::input_format_t::json, whole);
  } catch (const json::exception& e) {
    return Error(CutText(e.what(), kMaxQuotedBytes));
  }
  if (!ok && partial) *partial = std::move(value);
  if (dom.tooDeep) return Error("exceeds maximum nesting depth " + std::to_string(kMaxJSONDepth));
  // The parser's message quotes the token it stopped in, which may be most of the text.
  if (!ok) return Error(CutText(dom.error.empty() ? "invalid JSON" : dom.error, kMaxQuotedBytes));
  return value;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence that starts at p[0] (a byte of
// 0x80 and up), or 0 with bad set to the length of its maximal ill-formed part.
size_t utf8Sequence(const unsigned char* p, size_t n, size_t& bad) {
  unsigned char lead = p[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;          // no overlong forms
    if (lead == 0xED) hi = 0x9F;          // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;          // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; k++) {
    unsigned char c = k < n ? p[k] : 0;
    bool fits = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (k >= n || !fits) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// The value of the four hex digits at p, or -1.
int hex4(const unsigned char* p) {
  int v = 0;
  for (int i = 0; i < 4; i++) {
    unsigned char c = p[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

Result<json> ParseJSON(std::string_view text, json* partial) { return parse(text, true, partial); }

Result<json> ParseFirstJSON(std::string_view text) { return parse(text, false, nullptr); }

bool RepairJSONText(std::string_view text, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t copied = 0;  // text before this is in out already
  bool changed = false;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    if (!changed) {
      out.clear();
      out.reserve(n + 16);
      changed = true;
    }
    out.append(text.substr(copied, at - copied)).append(with);
    copied = at + len;
  };
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80 && c != '\\') {
      i++;
      continue;
    }
    if (c >= 0x80) {
      size_t bad = 0;
      size_t len = utf8Sequence(p + i, n - i, bad);
      if (len > 0) {
        i += len;
      } else {
        replace(i, bad, kReplacement);
        i += bad;
      }
      continue;
    }
    // A backslash: only an escape of a surrogate needs a look; an escaped
    // non-ASCII byte is left for the UTF-8 check (the parser refuses it anyway).
    if (i + 1 >= n || p[i + 1] != 'u') {
      i += (i + 1 < n && p[i + 1] < 0x80) ? 2 : 1;
      continue;
    }
    int unit = i + 6 <= n ? hex4(p + i + 2) : -1;
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += unit < 0 ? 2 : 6;
      continue;
    }
    if (unit <= 0xDBFF && i + 12 <= n && p[i + 6] == '\\' && p[i + 7] == 'u') {
      int low = hex4(p + i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    replace(i, 6, "\\ufffd");
    i += 6;
  }
  if (changed) out.append(text.substr(copied));
  return changed;
}

std::string StringMember(const json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> StringsMember(const json& object, const char* name) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string JSONString(std::string_view text) {
  std::string out;
  AppendJSONString(out, text);
  return out;
}

}  // namespace tev
