// tev-agent against a gateway that wants its own headers and an administrator's
// system prompt: what arrives at the model service, and what the log keeps back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

// Two secrets because a value can reach a header in two ways: this one through a
// `${GATEWAY_SECRET}` reference, the other written straight into the setting.
constexpr char kGatewaySecret[] = "gw-secret-91c4e2";
constexpr char kLiteralSecret[] = "literal-secret-5d7b";

// Holds the settings common to the tests below. Each test starts its own agent with dir as the
// working directory, which is where the .env and prompt.md written in SetUp lie.
class ModelHeadersE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.SetTools(json::parse(R"([{"name":"query","description":"Read data","inputSchema":{"type":"object"}}])"));
    platform.SetResources(json::parse(R"([{"uri":"tev://events/taskCreated","name":"Task created"}])"));
    // The process id and the test's name keep the directories apart when several test binaries or
    // tests run at the same time.
    dir = std::filesystem::temp_directory_path() /
          ("tev-model-headers-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    // The secret reaches the agent only through .env, as a deployment keeps it.
    std::ofstream(dir / ".env") << "GATEWAY_SECRET=" << kGatewaySecret << "\n";
    std::ofstream(dir / "prompt.md") << "You answer in French.\n\n## House rules\nNo tables.\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // GATEWAY_SECRET is left out of this map on purpose of the test: the reference in X-Gateway-Key
  // can then be resolved only if .env was read. The raw string stops just after the opening quote
  // of X-Static's value, so the literal and the closing quote and brace complete the JSON.
  std::map<std::string, std::string> env() const {
    return AgentEnvironment(
        platform.URL(), chat.BaseURL(),
        {{"OPENAI_ORG_ID", "org-test-1"},
         {"OPENAI_PROJECT_ID", "proj_test_2"},
         {"OPENAI_EXTRA_HEADERS",
          std::string(R"({"X-Gateway-Key":"Key ${GATEWAY_SECRET}","X-Static":")") + kLiteralSecret + "\"}"},
         {"TEV_SYSTEM_PROMPT_FILE", (dir / "prompt.md").string()},
         {"TEV_MCP_RECONNECT_DELAY", "1"}});
  }

  void expectNoSecrets(const AgentProcess& p) {
    for (const auto& l : p.Lines()) {
      EXPECT_EQ(l.find(kGatewaySecret), std::string::npos) << l;
      EXPECT_EQ(l.find(kLiteralSecret), std::string::npos) << l;
    }
  }

  FakePlatform platform;
  FakeChat chat;
  std::filesystem::path dir;
};

// The replies are used in order, so the first request is the connectivity test and the second
// comes from the event. Both must carry the same headers.
TEST_F(ModelHeadersE2ETest, HeadersAndPromptArriveOnEveryRequest) {
  chat.Push(ChatReply::Text("pong"));  // the connectivity test
  chat.Push(ChatReply::Text("Noted."));
  AgentProcess p(BuildPath("tev-agent"), env(), dir.string());
  ASSERT_TRUE(p.WaitForLine("Listening for events.")) << ::testing::PrintToString(p.Texts());
  platform.SendResourceUpdated("tev://events/taskCreated", R"({"id":"task-1"})");
  ASSERT_TRUE(p.WaitForLine("Agent response: Noted.")) << ::testing::PrintToString(p.Texts());

  auto reqs = chat.Requests();
  // An exact count also shows that neither request was repeated.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    // Comparing the whole list of values, not just the first, makes a header that was sent twice
    // fail too.
    EXPECT_EQ(r.HeaderValues("OpenAI-Organization"), std::vector<std::string>{"org-test-1"});
    EXPECT_EQ(r.HeaderValues("OpenAI-Project"), std::vector<std::string>{"proj_test_2"});
    EXPECT_EQ(r.HeaderValues("X-Gateway-Key"), std::vector<std::string>{std::string("Key ") + kGatewaySecret});
    EXPECT_EQ(r.HeaderValues("X-Static"), std::vector<std::string>{kLiteralSecret});
    EXPECT_EQ(r.authorization, "Bearer sk-test-key");
  }
  // The system prompt is looked for in the event's request, index 1; the connectivity test at
  // index 0 is checked for headers only.
  const json& system = reqs[1].body["messages"][0];
  ASSERT_EQ(system["role"], "system");
  const std::string text = system["content"].get<std::string>();
  // A search from the end that may start only at position 0 is a prefix test. The date after these
  // words changes daily and is not compared.
  EXPECT_EQ(text.rfind("Today is ", 0), 0u) << text;
  EXPECT_NE(text.find(".\n\nYou are AI Assistant, logged into the TEV platform as agent@tev.test."), std::string::npos);
  // The file ends in "No tables." and a line end, and the prompt ends in "No tables." alone: the
  // final line end is dropped, while the blank line inside the text stays.
  const std::string tail = "you ARE AI Assistant acting on the platform.\n\nYou answer in French.\n\n## House rules\nNo tables.";
  // Without this check a shorter text would make the subtraction below wrap round, and substr
  // would throw instead of reporting a plain failure.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(text.find("## Primary Interaction Mode"), std::string::npos);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(5s), 0);
  // Checked after the exit, so the lines written during shutdown are covered as well.
  expectNoSecrets(p);
}

TEST_F(ModelHeadersE2ETest, AnErrorQuotingAHeaderValueIsRedacted) {
  // A gateway that repeats the key it refused.
  chat.Push(ChatReply::Http(401, std::string(R"({"error":{"message":"unknown key )") + kGatewaySecret +
                                     " (sent as Key " + kGatewaySecret + ") with " + kLiteralSecret + "\"}}"));
  AgentProcess p(BuildPath("tev-agent"), env(), dir.string());
  // A refused connectivity test ends the start-up with status 1.
  ASSERT_EQ(p.WaitExit(10s), 1);
  ASSERT_TRUE(p.WaitForLine("Failed to connect to OpenAI API: ")) << ::testing::PrintToString(p.Texts());
  // The secret comes back bare and with "Key " before it. The second form becomes one [REDACTED],
  // not "Key [REDACTED]", so the full header value has to be replaced before the shorter secret
  // inside it.
  EXPECT_GE(p.Count("message: unknown key [REDACTED] (sent as [REDACTED]) with [REDACTED]"), 1u) << ::testing::PrintToString(p.Texts());
  expectNoSecrets(p);
}

TEST_F(ModelHeadersE2ETest, StartUpFailsOnBadSettingsWithTheirNames) {
  const std::string missing = (dir / "no-such-prompt.md").string();
  struct Case {
    const char* name;
    std::string value;
    // Where the text ends in "cannot open it: " the system's own reason follows, and it is left
    // open here.
    std::string wantLine;
  } cases[] = {
      {"TEV_SYSTEM_PROMPT_FILE", missing,
       "Failed to load configuration: TEV_SYSTEM_PROMPT_FILE " + missing + ": cannot open it: "},
      {"OPENAI_EXTRA_HEADERS", std::string(R"({"X-Key":")") + kLiteralSecret,
       "Failed to load configuration: OPENAI_EXTRA_HEADERS environment variable is not valid JSON"},
      {"OPENAI_EXTRA_HEADERS", R"({"X-Key":"${TEV_NOT_SET_ANYWHERE}"})",
       "Failed to load configuration: OPENAI_EXTRA_HEADERS environment variable: header \"X-Key\": environment "
       "variable TEV_NOT_SET_ANYWHERE is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh copy for each case, so just one setting is bad at a time.
    auto e = env();
    e[c.name] = c.value;
    AgentProcess p(BuildPath("tev-agent"), e, dir.string());
    ASSERT_EQ(p.WaitExit(10s), 1);
    EXPECT_TRUE(p.WaitForLine(c.wantLine, 1s)) << ::testing::PrintToString(p.Texts());
    // The settings are judged before the model service is contacted; the request count after the
    // loop confirms it from the other side.
    EXPECT_EQ(p.Count("Testing connectivity to OpenAI API..."), 0u);
    expectNoSecrets(p);
  }
  EXPECT_EQ(chat.RequestCount(), 0u);
}

}  // namespace
}  // namespace tev
