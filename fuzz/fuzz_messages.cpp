// What servers send: any text through the id probe, the response and record
// decoders, and the notification intake, where an update read straight from
// the text must make the same lines and event as the text parsed whole.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "platform/session.h"
#include "mcp/types.h"
#include "mcp/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string* lines = [] {
    static std::string all;
    tev::SetLogSink([](std::string_view line) { all.append(line).push_back('\n'); });
    return &all;
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  tev::RPCSession session({"closed", "timeout"}, std::chrono::milliseconds(1));
  (void)session.Route(text);
  auto parsed = tev::ParseJSON(text);
  if (parsed) {
    tev::JSONRPCResponse resp;
    (void)tev::Decode(*parsed, resp);
    tev::InitializeResult init;
    (void)tev::Decode(*parsed, init);
    tev::ListToolsResult tools;
    (void)tev::Decode(*parsed, tools);
    tev::CallToolResult call;
    (void)tev::Decode(*parsed, call);
    tev::ListResourcesResult resources;
    (void)tev::Decode(*parsed, resources);
  }
  std::string events[2], logged[2];
  for (int direct = 0; direct < 2; direct++) {
    lines->clear();
    tev::handleNotification(
        [&](const std::string& uri, const std::string& data) { events[direct] += uri + "\n" + data + "\n"; },
        tev::ParseStreamNotification(text, direct == 1));
    logged[direct] = *lines;
  }
  if (events[0] != events[1] || logged[0] != logged[1]) std::abort();
  return 0;
}
