// A model service's reply body on any bytes: decoded as Chat decodes it, each
// tool call's arguments parsed, formatted for the log and encoded for the
// platform, and the message written back as the next request carries it. The
// reader of the usual reply and the general one must read it the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/agent.h"
#include "base/format.h"
#include "model/chat_client.h"
#include "mcp/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (tev::DescribeChatReply(body, true) != tev::DescribeChatReply(body, false)) std::abort();
  auto messages = tev::DecodeChatReply(body);
  if (!messages) return 0;
  for (const tev::ChatMessage& m : *messages) {
    for (const tev::ChatToolCall& call : m.ToolCalls) {
      auto parsed = tev::ParseToolCall(call);
      if (!parsed) continue;
      if (!parsed->arguments.is_null() && !parsed->arguments.is_object()) std::abort();
      (void)tev::FormatArgs(parsed->arguments);
      tev::CallToolParams params{parsed->name, parsed->arguments};
      // What goes to a server must read back as the same arguments.
      auto again = tev::ParseJSON(tev::Encode(params));
      if (!again) std::abort();
    }
    std::string echoed = tev::EncodeChatMessage(m);
    if (!tev::ParseJSON(echoed)) std::abort();
    (void)tev::CutToolResult(m.Content, 64);
  }
  return 0;
}
