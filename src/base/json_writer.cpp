#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/byte_set.h"
#include "base/json_escapes.h"

namespace tev {

using json_escapes::kEscaped;
using json_escapes::kLongEscaped;
using json_escapes::kUnescaped;

namespace {

bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The second byte of each short escape ("\n": 'n'), 0 for the bytes that take
// "\u00XX" or none: the reader's table the other way round, but for the
// solidus, which is written as it is.
constexpr std::array<char, 256> kShortEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; c++)
    if (kUnescaped[c] != 0 && c != '/') t[static_cast<unsigned char>(kUnescaped[c])] = static_cast<char>(c);
  return t;
}();

// The escape of c (one that needs one) at w; returns the end of what it wrote.
char* writeEscape(char* w, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  if (char e = kShortEscape[c]; e != 0) {
    w[0] = '\\';
    w[1] = e;
    return w + 2;
  }
  std::memcpy(w, "\\u00", 4);
  w[4] = hex[c >> 4];
  w[5] = hex[c & 15];
  return w + 6;
}

size_t escapedSize(unsigned char c) {
  if (!needsEscape(c)) return 1;
  return kShortEscape[c] != 0 ? 2 : 6;
}

}  // namespace

size_t JSONStringSize(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  // Each byte to escape adds one byte, a control character without a short
  // escape five: "\u0001".
  size_t size = n + 2;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // Byte counters, each bumped at most once a block, summed before they wrap.
  while (i + 16 <= n) {
    __m128i escaped = zero, longForm = zero;
    for (int blocks = 0; blocks < 255 && i + 16 <= n; blocks++, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // A match is all ones: subtracting it counts one.
      escaped = _mm_sub_epi8(escaped, BytesIn(v, kEscaped));
      longForm = _mm_sub_epi8(longForm, BytesIn(v, kLongEscaped));
    }
    __m128i sums = _mm_add_epi64(_mm_sad_epu8(escaped, zero), _mm_slli_epi64(_mm_sad_epu8(longForm, zero), 2));
    size += static_cast<size_t>(_mm_cvtsi128_si64(sums)) + static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    size += escapedSize(c) - 1;
  }
  return size;
}

void AppendJSONString(std::string& out, std::string_view text) {
  const size_t n = text.size();
  // The literal is written in place, into room the string is sized to first:
  // appending each run and each escape on its own cost several calls an
  // escape, and tool results are full of quotes and line ends. Escaping at
  // most multiplies a text by six; with that room there is nothing to count.
  const size_t most = 6 * n + 2;
  size_t base = out.size();
  if (out.capacity() - base < n + 2) {
    // One allocation. A large text is counted first: text with many escapes
    // would otherwise outgrow its reserve and double it, copying all of it.
    out.reserve(base + (n > kCountedJSONStringBytes ? JSONStringSize(text) : n + 2 + n / 8 + 8));
  }
  out.resize(base + std::min(most, out.capacity() - base));
  char* w = out.data() + base;
  char* wend = out.data() + out.size();
  const char* r = text.data();
  const char* rend = r + n;
  // More room for the rest of the text, counted: only when the escapes of a
  // text not counted before outgrow what was there.
  auto grow = [&] {
    size_t done = static_cast<size_t>(w - out.data());
    out.resize(done);
    // The count has both quotes; the opening one is written.
    out.reserve(done + JSONStringSize(std::string_view(r, static_cast<size_t>(rend - r))) - 1);
    out.resize(done + std::min(6 * static_cast<size_t>(rend - r) + 1, out.capacity() - done));
    w = out.data() + done;
    wend = out.data() + out.size();
  };
  *w++ = '"';
#if defined(__SSE2__)
  // A block is stored whole before it is looked at; what follows its first
  // byte to escape is written over. So each step needs a block's room and an
  // escape's.
  while (rend - r >= 16) {
    if (wend - w < 16 + 6) {
      grow();
      if (wend - w < 16 + 6) break;  // the last few bytes of a text counted before
    }
    std::memcpy(w, r, 16);
    unsigned bits = BlockMask(r, kEscaped);
    if (bits == 0) {
      r += 16;
      w += 16;
      continue;
    }
    int k = __builtin_ctz(bits);
    w = writeEscape(w + k, static_cast<unsigned char>(r[k]));
    r += k + 1;
  }
#endif
  for (; r < rend; r++) {
    auto c = static_cast<unsigned char>(*r);
    // The closing quote's byte is kept too.
    if (static_cast<size_t>(wend - w) < escapedSize(c) + 1) grow();
    if (needsEscape(c)) {
      w = writeEscape(w, c);
    } else {
      *w++ = static_cast<char>(c);
    }
  }
  if (w == wend) grow();
  *w++ = '"';
  out.resize(static_cast<size_t>(w - out.data()));
}

namespace {

void appendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no spelling for these; null is what a reader can take.
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result res;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // 1e-07 is written 1e-7, as readers elsewhere expect.
    std::string s(buf, res.ptr);
    size_t e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4)
      s.erase(e + 2, 1);
    out.append(s);
    return;
  }
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

}  // namespace

void AppendJSON(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out.append("null");
      break;
    case json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      break;
    case json::value_t::number_integer:
      out.append(std::to_string(value.get<int64_t>()));
      break;
    case json::value_t::number_unsigned:
      out.append(std::to_string(value.get<uint64_t>()));
      break;
    case json::value_t::number_float:
      appendDouble(out, value.get<double>());
      break;
    case json::value_t::string:
      AppendJSONString(out, value.get_ref<const std::string&>());
      break;
    // The containers themselves, not the library's iteration proxies: each level
    // of nesting costs a frame, and a small frame leaves room on small stacks.
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const json& item : *value.get_ptr<const json::array_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSON(out, item);
      }
      out.push_back(']');
      break;
    }
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : *value.get_ptr<const json::object_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, member.first);
        out.push_back(':');
        AppendJSON(out, member.second);
      }
      out.push_back('}');
      break;
    }
    case json::value_t::binary:
      out.append("null");
      break;
  }
}

std::string WriteJSON(const json& value) {
  std::string out;
  AppendJSON(out, value);
  return out;
}

}  // namespace tev
