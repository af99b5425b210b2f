/*
 * Turns durations, string lists, numbers and JSON values into display text. FormatValue is the
 * recursive core: it sends numbers through FormatNumber as doubles and calls itself for array
 * items and object members, while FormatArgs puts an object check in front of it. FormatDuration
 * works apart from these on integer nanoseconds, so its fractions are exact.
 */
#include "format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tev {
namespace {

// Appends v / 10^prec with trailing zeros of the fraction dropped.
void appendFraction(std::string& out, uint64_t v, int prec) {
  // Digits are peeled off from the right, and zeros are skipped until the first nonzero one: 1500
  // with prec 3 gives "1.5", 2000 gives "2".
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.append(".").append(digits);
  // What is left of v is the whole part. It goes to the very front, so out must be empty on entry.
  out.insert(0, std::to_string(v));
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so one is added before the negation and given
  // back in unsigned arithmetic.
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
    // For 3661.5 seconds the remainder gives "1.5s" and minutes is 61, which splits into "1h" and
    // "1m": "1h1m1.5s". Once there are hours, zero minutes are still written, as in "1h0m0s".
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
  // The exponent is read from the printed digits: 123456 has 5 and is printed in fixed form,
  // 1000000 has 6 and stays "1e+06".
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 6) return sci;
  res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string FormatValue(const nlohmann::json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null:
      return "<nil>";
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::string:
      return value.get_ref<const std::string&>();
    case json::value_t::number_integer:
      // Integers take the same path as doubles, so 1000000 prints as "1e+06" and values beyond
      // 2^53 may lose their last digits.
      return FormatNumber(static_cast<double>(value.get<int64_t>()));
    case json::value_t::number_unsigned:
      return FormatNumber(static_cast<double>(value.get<uint64_t>()));
    case json::value_t::number_float:
      return FormatNumber(value.get<double>());
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(FormatValue(item));
      }
      out.push_back(']');
      return out;
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k).push_back(':');
        out.append(FormatValue(v));
      }
      out.push_back(']');
      return out;
    }
    default:
      return value.dump();
  }
}

std::string FormatArgs(const nlohmann::json& table) {
  if (!table.is_object()) return "map[]";
  return FormatValue(table);
}

}  // namespace tev
