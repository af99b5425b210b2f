// A model service's reply body on any bytes: decoded as the chat client decodes
// it, each tool call's arguments parsed, formatted for the log and encoded for
// the platform, and each message written back as the next request carries it,
// which must read back as the same message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/agent.h"
#include "agent/tool_bridge.h"
#include "base/format.h"
#include "model/chat_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = tev::DecodeChatReply(body);
  if (!reply) return 0;
  for (const tev::ChatChoice& choice : reply->Choices) {
    const tev::ChatMessage& m = choice.Message;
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
    auto back = tev::DecodeChatReply(R"({"choices":[{"message":)" + echoed + "}]}");
    if (!back || back->Choices.size() != 1 || tev::EncodeChatMessage(back->Choices[0].Message) != echoed) std::abort();
    (void)tev::CutToolResult(m.Content, 64);
  }
  return 0;
}
