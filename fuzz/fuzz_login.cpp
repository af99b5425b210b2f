// The platform's login reply on any bytes: a token or an error, never a crash,
// and an error quotes a bounded part of the reply.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "platform/login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto token = tev::loginToken(std::string_view(reinterpret_cast<const char*>(data), size));
  if (token) {
    if (token->empty()) std::abort();
  } else if (token.error().message().size() > tev::kMaxQuotedBytes + 256) {
    std::abort();
  }
  return 0;
}
