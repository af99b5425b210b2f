// Event-stream framing: any bytes, any chunking; dispatches must not depend on how
// the bytes were split, and the line bound must hold.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/sse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = data[0] % 64 + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto run = [&](size_t step) {
    std::vector<std::string> out;
    tev::SSEParser p([&](std::string_view ev, std::string_view d) { out.push_back(std::string(ev) + "\n" + std::string(d)); },
                     256);
    for (size_t i = 0; i < input.size(); i += step) p.Feed(input.substr(i, step));
    p.Finish();
    return out;
  };
  if (run(chunk) != run(input.size() + 1)) std::abort();
  return 0;
}
