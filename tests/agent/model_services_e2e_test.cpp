// The tool loop against model services as they answer today, with a real tool
// server process: a reasoning service that wants its reasoning back, and
// arguments whose integers no double holds.
#include <gtest/gtest.h>

#include <utility>

#include "agent/agent.h"
#include "fake_chat.h"
#include "mcp/router.h"
#include "model/chat_client.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::ChatReply;
using testing::ChatRequest;
using testing::FakeChat;
using testing::FakeToolCall;
using testing::LogCapture;

const std::string kFake = TEV_BUILD_DIR "/fake_mcp_server";

// Members are built in the order they are declared and destroyed in reverse. chat comes before llm
// because llm is given chat.BaseURL(), and agent comes last because it holds pointers to llm and
// router, so it goes away before either of them.
class ModelServicesE2ETest : public ::testing::Test {
 protected:
  // The server has to be registered before Initialize, and the agent refreshes its tools once the
  // router is up. A failed ASSERT here makes gtest skip the test body, while TearDown still runs.
  void SetUp() override {
    MCPServerConfig config;
    config.Command = kFake;  // its one tool, echo, answers with its arguments as JSON
    Status added = router.AddExternalServer("fake", config);
    ASSERT_TRUE(added.ok()) << added.error().message();
    ASSERT_TRUE(router.Initialize().ok());
    AgentOptions options;
    options.identity.name = "Tester";
    options.identity.username = "t@tev.test";
    options.maxIterations = 5;
    agent = std::make_unique<Agent>(&llm, &router, options);
    agent->RefreshTools();
  }
  void TearDown() override { EXPECT_TRUE(router.Close().ok()); }

  Status run() { return agent->ProcessEvent(CancelToken(), "tev://events/taskCreated", "{}"); }

  // Keeps the order of the conversation, so the first entry is the answer to the earliest call.
  // get throws if a tool message holds something other than a string.
  static std::vector<std::string> toolMessages(const ChatRequest& r) {
    std::vector<std::string> out;
    for (const auto& m : r.body["messages"])
      if (m["role"] == "tool") out.push_back(m["content"].get<std::string>());
    return out;
  }

  LogCapture log;
  FakeChat chat;
  ChatClient llm{"sk-test", "deepseek-reasoner", 0, chat.BaseURL(), 0, 0, 1ms};
  ToolRouter router{nullptr};
  std::unique_ptr<Agent> agent;
};

// The reasoning is taken as JSON rather than as text, so an empty string can be told apart from no
// reasoning at all.
ChatReply thinking(std::vector<FakeToolCall> calls, nlohmann::json reasoning) {
  ChatReply r = ChatReply::Calls(std::move(calls));
  r.reasoningContent = std::move(reasoning);
  return r;
}

TEST_F(ModelServicesE2ETest, ToolLoopSucceedsAgainstAServiceThatWantsItsReasoningBack) {
  chat.SetRequireReasoning(true);
  chat.Push(thinking({{"c1", "fake_echo", R"({"step":1})"}}, "First I echo \"one\".\n"));
  // An empty reasoning must go back as an empty string too. Dropping it because it is empty would
  // fail here.
  chat.Push(thinking({{"c2", "fake_echo", R"({"step":2})"}}, ""));
  chat.Push(ChatReply::Text("both echoed"));
  Status done = run();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_TRUE(log.Contains("Agent response: both echoed")) << ::testing::PrintToString(log.Lines());

  auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& messages = requests[2].body["messages"];
  // The six messages are system, user, assistant c1, its tool answer, assistant c2 and its tool
  // answer, so the reasoning belongs at indexes 2 and 4.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[2]["reasoning_content"], "First I echo \"one\".\n");
  EXPECT_EQ(messages[4]["reasoning_content"], "");
  EXPECT_EQ(toolMessages(requests[2]), (std::vector<std::string>{R"({"step":1})", R"({"step":2})"}));
}

// The fake refuses as the service does when the reasoning is left out, so the
// test above would catch an agent that drops it.
TEST_F(ModelServicesE2ETest, TheReasoningServiceRefusesAConversationWithoutIt) {
  chat.SetRequireReasoning(true);
  chat.Push(thinking({{"c1", "fake_echo", "{}"}}, "thoughts"));
  auto first = llm.Chat(CancelToken(), {{"user", "hi", "", "", std::nullopt, {}, ""}}, {});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->ReasoningContent, nlohmann::json("thoughts"));
  ChatMessage without = *first;
  without.ReasoningContent.reset();
  // The rest of the exchange is complete: the tool message answers call c1. That leaves the
  // dropped reasoning as the reason for the refusal.
  auto second = llm.Chat(CancelToken(),
                         {{"user", "hi", "", "", std::nullopt, {}, ""}, without,
                          {"tool", "{}", "", "", std::nullopt, {}, "c1"}},
                         {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status(), 400);
  EXPECT_NE(second.error().message().find("The reasoning_content in the thinking mode must be passed back to the API."),
            std::string::npos)
      << second.error().message();
}

// 9007199254740993 is 2^53 + 1, and the nearest double is 9007199254740992, so one pass through a
// double would change the last digit. The other two values are the largest unsigned and the
// smallest signed 64-bit integers. The keys are in sorted order and there are no spaces, so the
// whole text can be compared even after a re-encoding that sorts keys.
TEST_F(ModelServicesE2ETest, IntegersBeyondADoublesExactRangeReachTheToolAsWritten) {
  const std::string args =
      R"({"id":9007199254740993,"low":-9007199254740993,"max":18446744073709551615,"min":-9223372036854775808})";
  chat.Push(ChatReply::Calls({{"c1", "fake_echo", args}}));
  chat.Push(ChatReply::Text("ok"));
  Status done = run();
  ASSERT_TRUE(done.ok()) << done.error().message();
  auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(toolMessages(requests[1]), std::vector<std::string>{args});
  // The log line prints numbers as it always has.
  EXPECT_TRUE(log.Contains("Calling tool: fake.echo with args: map[id:9.007199254740992e+15 "
                           "low:-9.007199254740992e+15 max:1.8446744073709552e+19 min:-9.223372036854776e+18]"))
      << ::testing::PrintToString(log.Lines());
}

}  // namespace
}  // namespace tev
