/*
 * Parses text into JSON values, turning the library's exceptions into error results, and writes
 * values back as compact text. WriteJSON starts an empty string, and AppendJSON walks the value
 * recursively, appending to that one string through AppendJSONString and appendDouble.
 * NumbersToDouble is a separate pass that changes a value in place.
 */
#include "json_util.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace tev {

Result<json> ParseJSON(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

Result<json> ParseFirstJSON(std::string_view text) {
  try {
    // Extraction from a stream stops after one value, where json::parse would reject the rest:
    // "[1] tail" gives [1]. Text without any value is still an error.
    std::istringstream in{std::string(text)};
    json value;
    in >> value;
    return value;
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

void AppendJSONString(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  // The bytes must be unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative, pass
  // the c < 0x20 test and be escaped as control characters. They are copied as they are, without a
  // check that they form valid UTF-8.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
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
  // Zero is excluded because it is below 1e-6 and would otherwise be written with an exponent. The
  // upper limit also keeps the fixed form short enough for buf.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // 1e-07 is written 1e-7, as readers elsewhere expect.
    std::string s(buf, res.ptr);
    size_t e = s.find('e');
    // In "1e-07" e is 1, so s[3] is the padding zero and four characters remain from the 'e' on;
    // erasing it gives "1e-7". "1e-10" is left alone, since its digit there is 1.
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
    // Integers are printed straight from their 64-bit form, so they keep all their digits; a
    // detour through double would round those beyond 2^53.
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
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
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
      for (const auto& [k, v] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, k);
        out.push_back(':');
        AppendJSON(out, v);
      }
      out.push_back('}');
      break;
    }
    // JSON has no binary type, so the bytes are dropped and null keeps the output valid.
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

// Assigning a double replaces the node's type as well as its value. Integers beyond 2^53 round to
// a nearby double: 9007199254740993 becomes 9007199254740992.
void NumbersToDouble(json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      value = static_cast<double>(value.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      value = static_cast<double>(value.get<uint64_t>());
      break;
    case json::value_t::array:
    case json::value_t::object:
      for (auto& item : value) NumbersToDouble(item);
      break;
    default:
      break;
  }
}

}  // namespace tev
