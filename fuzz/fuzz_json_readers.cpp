// Any bytes read by ParseJSON, whose faster reader takes the usual texts, and by
// nlohmann alone after the same repair: the same value, number kinds included,
// or both refuse it (ParseJSON also for nesting past the depth limit). And any
// bytes written as a string literal are what a writer that takes a byte at a
// time writes, of the size counted, whatever room the string had before.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/json.h"

namespace {

bool same(const tev::json& a, const tev::json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case tev::json::value_t::array: {
      const auto& x = *a.get_ptr<const tev::json::array_t*>();
      const auto& y = *b.get_ptr<const tev::json::array_t*>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); i++)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    case tev::json::value_t::object: {
      const auto& x = *a.get_ptr<const tev::json::object_t*>();
      const auto& y = *b.get_ptr<const tev::json::object_t*>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second)) return false;
      return true;
    }
    case tev::json::value_t::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

std::string literal(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tev::ParseJSON(text);
  std::string repaired;
  std::string_view reference = tev::RepairJSONText(text, repaired) ? std::string_view(repaired) : text;
  tev::json nlohmann = tev::json::parse(reference.begin(), reference.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.ok() && (nlohmann.is_discarded() || !same(*parsed, nlohmann))) std::abort();
  if (!parsed.ok() && !nlohmann.is_discarded() && parsed.error().message().find("maximum nesting depth") == std::string::npos)
    std::abort();

  const std::string want = literal(text);
  if (tev::JSONStringSize(text) != want.size()) std::abort();
  for (size_t spare : {size_t{0}, size + 2, size + 2 + size / 3}) {
    std::string out = "x";
    out.reserve(1 + spare);
    tev::AppendJSONString(out, text);
    if (out.size() != want.size() + 1 || out.compare(1, std::string::npos, want) != 0) std::abort();
  }
  return 0;
}
