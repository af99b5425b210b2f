// What an external server writes on its standard output, on any bytes: split
// into lines as the stdio client splits them, each line routed through the
// correlation core while a request waits, and the response that reaches it
// decoded into every record a server may answer with.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/agent.h"
#include "net/lines.h"
#include "base/log.h"
#include "mcp/records.h"
#include "mcp/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    tev::SetLogSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  tev::Correlator session({"closed", "timeout"}, std::chrono::seconds(10));
  auto result = session.Call("tools/call", std::nullopt, [&](const std::string&) {
    bool delivered = false;
    tev::Error invalid;
    // A small line bound, so over-long lines are reached within the input size.
    tev::LineSplitter lines(
        [&](std::string_view line) {
          if (session.Route(line, &invalid) == tev::Correlator::Routed::kDelivered) delivered = true;
        },
        nullptr, 16384);
    for (size_t i = 0; i < input.size(); i += 4096) lines.Feed(input.substr(i, 4096));
    lines.Finish();
    // No answer: end the wait at once rather than after the time-out.
    if (!delivered) session.Close();
    return tev::Status();
  });
  if (!result) return 0;
  tev::CallToolResult call;
  if (tev::DecodeResult(*result, call)) (void)tev::CutToolResult(tev::extractTextFromResult(call), 1024);
  tev::ListToolsResult tools;
  (void)tev::DecodeResult(*result, tools);
  tev::InitializeResult init;
  (void)tev::DecodeResult(*result, init);
  return 0;
}
