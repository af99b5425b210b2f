#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tev {
namespace {

// Appends v / 10^prec with trailing zeros of the fraction dropped.
void appendFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.append(".").append(digits);
  out.insert(0, std::to_string(v));
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: a single unit, with a fraction.
    const char* unit;
    int prec;
    if (u < 1000ULL) {
      unit = "ns";
      prec = 0;
    } else if (u < 1000000ULL) {
      unit = "\xC2\xB5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    appendFraction(out, u, prec);
    out.append(unit);
  } else {
    std::string secs;
    appendFraction(secs, u % 60000000000ULL, 9);
    secs.append("s");
    uint64_t minutes = u / 60000000000ULL;
    if (minutes > 0) {
      uint64_t hours = minutes / 60;
      minutes %= 60;
      std::string head;
      if (hours > 0) head = std::to_string(hours) + "h";
      head += std::to_string(minutes) + "m";
      secs = head + secs;
    }
    out = secs;
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits; the exponent form below 1e-4 and from 1e+06 on.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 6) return sci;
  res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

namespace {

// One frame per level of nesting, kept small (no temporaries, no iteration
// proxies) so the deepest value the parsers accept fits on small stacks.
void appendValue(std::string& out, const nlohmann::json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null:
      out.append("<nil>");
      return;
    case json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case json::value_t::string:
      out.append(value.get_ref<const std::string&>());
      return;
    case json::value_t::number_integer:
      out.append(FormatNumber(static_cast<double>(value.get<int64_t>())));
      return;
    case json::value_t::number_unsigned:
      out.append(FormatNumber(static_cast<double>(value.get<uint64_t>())));
      return;
    case json::value_t::number_float:
      out.append(FormatNumber(value.get<double>()));
      return;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const json& item : *value.get_ptr<const json::array_t*>()) {
        if (!first) out.push_back(' ');
        first = false;
        appendValue(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      out.append("map[");
      bool first = true;
      for (const auto& member : *value.get_ptr<const json::object_t*>()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(member.first).push_back(':');
        appendValue(out, member.second);
      }
      out.push_back(']');
      return;
    }
    default:
      out.append(value.dump());
      return;
  }
}

}  // namespace

std::string FormatValue(const nlohmann::json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string CutText(std::string_view text, size_t limit, size_t wholeSize) {
  wholeSize = std::max(wholeSize, text.size());
  if (wholeSize <= limit) return std::string(text);
  if (text.size() < limit) limit = text.size();
  size_t keep = limit;
  // Back off over continuation bytes so a character is never split.
  for (int back = 0; back < 3 && keep > 0 && keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; back++) keep--;
  std::string out(text.substr(0, keep));
  out.append("... (").append(std::to_string(wholeSize)).append(" bytes)");
  return out;
}

std::string FormatArgs(const nlohmann::json& table) {
  if (!table.is_object()) return "map[]";
  return FormatValue(table);
}

}  // namespace tev
