// The external-server file's decoder on any bytes.
#include <cstdint>
#include <string>

#include "mcp/server_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tev::ParseMCPConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
