// The ".env" parser on any text: a result or an error, never a crash; keys of a
// result only hold the characters a key may hold.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tev::ParseDotEnv(text);
  if (!parsed) return 0;
  for (const auto& [key, value] : *parsed) {
    if (key.empty()) std::abort();
    for (char c : key) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
      if (!ok) std::abort();
    }
  }
  return 0;
}
