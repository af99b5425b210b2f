// The headers a gateway or an organisation asks for, on every model request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_chat.h"
#include "model/chat_client.h"

namespace tev {
namespace {

using testing::ChatReply;
using testing::ChatRequest;
using testing::FakeChat;

// The members are filled by position: role, content, refusal, name, function call, tool calls,
// tool call id.
std::vector<ChatMessage> hi() { return {ChatMessage{"user", "hi", "", "", std::nullopt, {}, ""}}; }

TEST(ChatHeadersTest, EveryRequestCarriesTheConfiguredHeaders) {
  struct Case {
    const char* name;
    ChatHeaders headers;
    // name -> the values that must arrive; an empty list means the header is absent.
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
  } cases[] = {
      {"none set sends what it always did",
       {},
       {{"OpenAI-Organization", {}}, {"OpenAI-Project", {}}, {"Authorization", {"Bearer sk-test"}},
        {"Content-Type", {"application/json"}}, {"Accept", {"application/json"}}}},
      {"organization and project",
       {"org-123", "proj_456", {}},
       {{"OpenAI-Organization", {"org-123"}}, {"OpenAI-Project", {"proj_456"}}, {"Authorization", {"Bearer sk-test"}}}},
      {"project alone",
       {"", "proj_456", {}},
       {{"OpenAI-Organization", {}}, {"OpenAI-Project", {"proj_456"}}}},
      {"extra headers beside the fixed ones",
       {"", "", {{"X-Gateway-Key", "gw-1"}, {"X-Route", "eu"}}},
       {{"X-Gateway-Key", {"gw-1"}}, {"X-Route", {"eu"}}, {"Authorization", {"Bearer sk-test"}}}},
      {"an extra header replaces a fixed one of the same name in any case",
       {"org-123", "", {{"authorization", "Basic dXNlcjpwdw=="}, {"openai-organization", "org-9"}}},
       {{"Authorization", {"Basic dXNlcjpwdw=="}}, {"OpenAI-Organization", {"org-9"}}}},
  };
  // Each case gets its own fake service and client, so the recorded requests are that case's alone
  // and no header set earlier can leak in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChat chat;
    chat.SetDefault(ChatReply::Text("ok"));
    ChatClient llm("sk-test", "gpt-test", 0, chat.BaseURL(), 0, 0, std::chrono::milliseconds(1));
    // The headers are set before the first request, as both requests below are checked for them.
    llm.SetHeaders(c.headers);
    CancelToken ctx;
    ASSERT_TRUE(llm.TestConnection(ctx));
    auto reply = llm.Chat(ctx, hi(), {});
    ASSERT_TRUE(reply) << reply.error().message();
    // TestConnection and Chat send one request each. The exact count shows that both are checked
    // and that nothing was sent again.
    std::vector<ChatRequest> reqs = chat.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const ChatRequest& r : reqs) {
      // The whole list of values is compared, so a replaced header must arrive once: a configured
      // "authorization" leaves one Authorization value, not the bearer key beside it. An empty
      // list likewise demands absence, not an empty value.
      for (const auto& [name, values] : c.want) EXPECT_EQ(r.HeaderValues(name), values) << name;
    }
  }
}

}  // namespace
}  // namespace tev
