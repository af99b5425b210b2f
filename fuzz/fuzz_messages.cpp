// What servers send: any text through the id probe, the response and record
// decoders, and the notification intake.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "platform/session.h"
#include "mcp/jsonrpc.h"
#include "mcp/records.h"
#include "mcp/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static's initializer runs once per process, so the sink is replaced on the first input only
  // and stays silent for the later ones.
  static bool quiet = [] {
    tev::SetLogSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  // No call is made on this session, so no request is waiting for whatever id the text carries.
  tev::Correlator session({"closed", "timeout"}, std::chrono::milliseconds(1));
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
  // Outside the branch above, so text that is not JSON reaches the notification intake too.
  tev::handleNotification([](const std::string&, const std::string&) {}, tev::ParseStreamNotification(text));
  return 0;
}
