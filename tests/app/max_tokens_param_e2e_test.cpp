// The name of the reply's token limit against a service that refuses
// "max_tokens", as OpenAI's reasoning models do: tev-agent switches once and
// keeps the other name, at start-up and in the tool loop.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <string>
#include <utility>

#include "agent_process.h"
#include "fake_chat.h"
#include "fake_platform.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::AgentEnvironment;
using testing::AgentProcess;
using testing::BuildPath;
using testing::ChatReply;
using testing::FakeChat;
using testing::FakePlatform;

// Expected once in a run where the agent has to learn the name, and not at all where the settings
// leave nothing to refuse.
const std::string kSwitched = "The model service refuses max_tokens; using max_completion_tokens";

class MaxTokensParamE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema requires the same "mutation" argument that runToolEvent puts into its scripted
    // call.
    platform.SetTools(json::parse(R"([{"name":"mutate","description":"Change data","inputSchema":{
      "type":"object","properties":{"mutation":{"type":"string"}},"required":["mutation"]}}])"));
    platform.SetResources(json::parse(R"([{"uri":"tev://events/taskCreated","name":"Task created"}])"));
    // The answer repeats the tool's name, so "ok from mutate" in the agent's output shows which
    // tool the platform was asked to run.
    platform.SetToolHandler([](const std::string& name, const json&) {
      return json{{"content", {{{"type", "text"}, {"text", "ok from " + name}}}}};
    });
  }

  // The tests differ only in what they pass as extra; both addresses come from the fixture's own
  // fakes.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    return AgentEnvironment(platform.URL(), chat.BaseURL(), std::move(extra));
  }

  // One event whose first model reply calls a tool, answered "Done.".
  void runToolEvent(AgentProcess& p) {
    // The caller has queued "pong" for the start-up check before this, so these two replies are
    // left for the event: first the tool call, then the closing text.
    chat.Push(ChatReply::Calls({{"call_1", "mutate", R"({"mutation":"m"})"}}));
    chat.Push(ChatReply::Text("Done."));
    // A failed ASSERT leaves only this helper; the test that called it goes on with its own
    // expectations.
    ASSERT_TRUE(p.WaitForLine("Listening for events.")) << ::testing::PrintToString(p.Texts());
    platform.SendResourceUpdated("tev://events/taskCreated", "{}");
    ASSERT_TRUE(p.WaitForLine("Agent response: Done.")) << ::testing::PrintToString(p.Texts());
    EXPECT_EQ(p.Count("Tool result: ok from mutate"), 1u);
    // Once the agent has exited no further request or line can come, so the caller compares
    // complete lists.
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(10s), 0);
  }

  // The token-limit members of each request, "-" where there is none.
  std::vector<std::string> limits() const {
    // A body with max_tokens 100 gives "max_tokens=100". A body with both names would give both
    // joined in one string, which matches no expected entry, so sending the two together fails the
    // test.
    std::vector<std::string> out;
    for (const auto& r : chat.Requests()) {
      std::string got;
      for (const char* name : {"max_tokens", "max_completion_tokens"})
        if (r.body.contains(name)) got += std::string(name) + "=" + r.body[name].dump();
      // The placeholder keeps one entry for each request, so comparing the lists also checks how
      // many requests were made and in what order.
      out.push_back(got.empty() ? "-" : got);
    }
    return out;
  }

  FakePlatform platform;
  FakeChat chat;
};

TEST_F(MaxTokensParamE2ETest, RefusedMaxTokensSwitchesOnceAtStartUpForEveryLaterRequest) {
  chat.SetRefuseMaxTokens(true);
  chat.Push(ChatReply::Text("pong"));
  AgentProcess p(BuildPath("tev-agent"), env());
  runToolEvent(p);
  // Four requests for three queued replies: the check with max_tokens=100 is refused and sent
  // again under the other name, then the event's two requests use that name at once. The limit of
  // 100 belongs to the check; 4096 applies to the event when the test sets no OPENAI_MAX_TOKENS.
  EXPECT_EQ(limits(), (std::vector<std::string>{"max_tokens=100", "max_completion_tokens=100",
                                                "max_completion_tokens=4096", "max_completion_tokens=4096"}));
  EXPECT_EQ(p.Count(kSwitched), 1u) << ::testing::PrintToString(p.Texts());
  EXPECT_EQ(p.Count("LLM request failed"), 0u);
}

TEST_F(MaxTokensParamE2ETest, TheSettingSendsTheOtherNameFromTheStart) {
  chat.SetRefuseMaxTokens(true);
  chat.Push(ChatReply::Text("pong"));
  AgentProcess p(BuildPath("tev-agent"), env({{"OPENAI_MAX_TOKENS_PARAM", "max_completion_tokens"},
                                               {"OPENAI_MAX_TOKENS", "512"}}));
  runToolEvent(p);
  // OPENAI_MAX_TOKENS changes the event's requests to 512 but not the check, which stays at 100.
  EXPECT_EQ(limits(), (std::vector<std::string>{"max_completion_tokens=100", "max_completion_tokens=512",
                                                "max_completion_tokens=512"}));
  EXPECT_EQ(p.Count(kSwitched), 0u);
}

TEST_F(MaxTokensParamE2ETest, NoLimitSendsNoLimitMemberInTheCheckEither) {
  chat.SetRefuseMaxTokens(true);
  chat.Push(ChatReply::Text("pong"));
  AgentProcess p(BuildPath("tev-agent"), env({{"OPENAI_MAX_TOKENS", "0"}}));
  runToolEvent(p);
  // A limit of 0 drops the member altogether, even the check's own 100, so the service has nothing
  // to refuse and no switch takes place.
  EXPECT_EQ(limits(), (std::vector<std::string>{"-", "-", "-"}));
  EXPECT_EQ(p.Count(kSwitched), 0u);
}

TEST_F(MaxTokensParamE2ETest, AnyOtherValueStopsTheStart) {
  // No reply is queued, because the agent must give up on its configuration before it asks the
  // model anything.
  AgentProcess p(BuildPath("tev-agent"), env({{"OPENAI_MAX_TOKENS_PARAM", "max_output_tokens"}}));
  ASSERT_EQ(p.WaitExit(10s), 1);
  EXPECT_EQ(p.Texts().back(), "Failed to load configuration: OPENAI_MAX_TOKENS_PARAM environment variable must be "
                              "\"max_tokens\" or \"max_completion_tokens\", not \"max_output_tokens\"");
  EXPECT_EQ(chat.RequestCount(), 0u);
}

}  // namespace
}  // namespace tev
