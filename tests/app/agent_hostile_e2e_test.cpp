// tev-agent as a black box against peers that send what no honest peer would:
// nesting a million levels deep, floods of data, invalid text.
#include <signal.h>

#include <gtest/gtest.h>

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

using tev::testing::kSanitized;

const std::string kMillion(1000000, '[');
const std::string kTooDeep = "exceeds maximum nesting depth 1000";

// The peak resident memory of a running process, in KiB.
long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.SetTools(json::parse(R"([
      {"name":"query","description":"Read data","inputSchema":{"type":"object","properties":{"query":{"type":"string"}}}},
      {"name":"mutate","description":"Change data","inputSchema":{"type":"object","properties":{"mutation":{"type":"string"}}}}
    ])"));
    platform.SetResources(json::parse(R"([{"uri":"tev://events/taskCreated","name":"Task created"}])"));
    char tmpl[] = "/tmp/tev-hostile-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream f(dir + "/servers.json");
    f << R"({"mcpServers":{"srv":{"command":")" << BuildPath("fake_mcp_server")
      << R"(","args":["--tools","deep,bad-utf8"]}}})";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::map<std::string, std::string> env() const {
    return AgentEnvironment(platform.URL(), chat.BaseURL(),
                            {{"TEV_MCP_RECONNECT_DELAY", "1"}, {"MCP_CONFIG_PATH", dir + "/servers.json"}});
  }

  // The content of the tool messages in the model's latest request.
  std::vector<std::string> toolMessages() const {
    std::vector<std::string> out;
    auto reqs = chat.Requests();
    if (reqs.empty()) return out;
    for (const auto& m : reqs.back().body["messages"])
      if (m["role"] == "tool") out.push_back(m["content"].get<std::string>());
    return out;
  }

  FakePlatform platform;
  FakeChat chat;
  std::string dir;
};

TEST_F(HostilePeerTest, MillionLevelsFromEveryPeerAreErrorsAndTheNextEventIsProcessed) {
  platform.SetRawToolResult([](const std::string& name) -> std::optional<std::string> {
    if (name == "query") return kMillion;
    return std::nullopt;
  });
  chat.Push(ChatReply::Text("pong"));
  chat.Push(ChatReply::Calls({{"c1", "query", "{}"}, {"c2", "srv_deep", "{}"}, {"c3", "mutate", kMillion}}));
  chat.Push(ChatReply::Text("first done"));
  chat.Push(ChatReply::Http(200, R"({"choices":[{"message":)" + kMillion));
  chat.Push(ChatReply::Text("third done"));
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_TRUE(p.WaitForLine("Listening for events.")) << ::testing::PrintToString(p.Texts());

  // The platform's notification, then an event whose three tool calls meet the
  // platform's result, an external server's result and the model's arguments.
  platform.SendMessage(R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":)" + kMillion);
  auto start = std::chrono::steady_clock::now();
  platform.SendResourceUpdated("tev://events/taskCreated", "{}");
  ASSERT_TRUE(p.WaitForLine("Agent response: first done", 20s)) << ::testing::PrintToString(p.Texts());
  // Far less than a request's 30-second time-out: the failures came back at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(p.Count("Failed to parse notification: " + kTooDeep), 1u);
  EXPECT_EQ(p.Count("Tool call failed: failed to parse response: " + kTooDeep), 2u);
  EXPECT_EQ(p.Count("Failed to parse tool call: failed to parse tool arguments: " + kTooDeep), 1u);
  auto answers = toolMessages();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], "Error: failed to parse response: " + kTooDeep);
  EXPECT_EQ(answers[1], "Error: failed to parse response: " + kTooDeep);
  EXPECT_EQ(answers[2], "Error parsing tool arguments: failed to parse tool arguments: " + kTooDeep);

  // The model's own reply nested too deeply.
  platform.SendResourceUpdated("tev://events/taskCreated", "{}");
  ASSERT_TRUE(p.WaitForLine("LLM error: failed to create chat completion: " + kTooDeep))
      << ::testing::PrintToString(p.Texts());
  platform.SendResourceUpdated("tev://events/taskCreated", "{}");
  ASSERT_TRUE(p.WaitForLine("Agent response: third done")) << ::testing::PrintToString(p.Texts());

  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(10s), 0);
}

// A FIFO as .env or as the server file hung start-up for good; both are now
// refused at once, the server file with the fatal line that names it.
TEST_F(HostilePeerTest, FIFOsAsDotEnvAndServerFileAreRefusedAtOnce) {
  testing::TestFIFO dotEnv(dir + "/.env", 8s);
  testing::TestFIFO servers(dir + "/servers-fifo.json", 8s);
  auto e = env();
  e["MCP_CONFIG_PATH"] = servers.Path();
  chat.SetDefault(ChatReply::Text("pong"));
  const auto start = std::chrono::steady_clock::now();
  AgentProcess p(BuildPath("tev-agent"), e, dir);
  auto status = p.WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << ::testing::PrintToString(p.Texts());
  EXPECT_EQ(*status, 1);
  // Before the FIFOs' own release, which a blocking open would wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(p.Count("Warning: Ignoring .env: it is not a regular file; using environment variables only"), 1u)
      << ::testing::PrintToString(p.Texts());
  EXPECT_EQ(p.Count("Failed to load MCP config: failed to read MCP config file: " + servers.Path() +
                    ": not a regular file"),
            1u)
      << ::testing::PrintToString(p.Texts());
}

TEST_F(HostilePeerTest, InvalidTextInToolResultsReturnsAtOnce) {
  platform.SetRawToolResult([](const std::string& name) -> std::optional<std::string> {
    if (name == "query") return "{\"content\":[{\"type\":\"text\",\"text\":\"a\xFFz \\ud800\"}]}";
    return std::nullopt;
  });
  chat.Push(ChatReply::Text("pong"));
  chat.Push(ChatReply::Calls({{"c1", "query", "{}"}, {"c2", "srv_bad-utf8", "{}"}}));
  chat.Push(ChatReply::Text("read both"));
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_TRUE(p.WaitForLine("Listening for events.")) << ::testing::PrintToString(p.Texts());
  auto start = std::chrono::steady_clock::now();
  platform.SendResourceUpdated("tev://events/taskCreated", "{}");
  ASSERT_TRUE(p.WaitForLine("Agent response: read both", 20s)) << ::testing::PrintToString(p.Texts());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const std::string repaired = "a\xEF\xBF\xBDz \xEF\xBF\xBD";
  EXPECT_EQ(toolMessages(), (std::vector<std::string>{repaired, repaired}));
  EXPECT_EQ(p.Count("Failed to parse notification"), 0u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(10s), 0);
}

TEST_F(HostilePeerTest, FloodsOfDataKeepThePeakMemoryLow) {
  chat.Push(ChatReply::Text("pong"));
  chat.Push(ChatReply::Text("after the flood"));
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_TRUE(p.WaitForLine("Listening for events.")) << ::testing::PrintToString(p.Texts());

  // 300 MiB of data lines in one event, then an ordinary event.
  platform.SendRaw("event: message\n");
  platform.SendFlood("data: " + std::string((1 << 20) - 7, 'x') + "\n", 300);
  platform.SendRaw("\n");
  platform.SendResourceUpdated("tev://events/taskCreated", "{}");
  ASSERT_TRUE(p.WaitForLine("Agent response: after the flood", 30s)) << ::testing::PrintToString(p.Texts());
  EXPECT_EQ(p.Count("Warning: Dropped from the MCP event stream: event \"message\": its data exceeds the limit of "
                    "16777216 bytes (at least 314571000 bytes)"),  // what follows each "data:"
            1u)
      << ::testing::PrintToString(p.Texts());

  // A 300 MB login reply, met when the agent logs in again after the stream ends.
  platform.SetLoginFlood(300u << 20);
  platform.EndStream();
  ASSERT_TRUE(p.WaitForLine("Reconnection failed: failed to re-authenticate: request failed: Post \"", 30s))
      << ::testing::PrintToString(p.Texts());
  EXPECT_EQ(p.Count("response body of at least "), 1u);
  EXPECT_EQ(p.Count(" bytes exceeds the limit of 16777216 bytes (200 OK)"), 1u);

  long peak = peakKiB(p.pid());
  ASSERT_GT(peak, 0);
  // Sanitizers keep shadow memory of their own; the bound is for the real build.
  if (!kSanitized) {
    EXPECT_LT(peak, 64 * 1024) << "peak resident memory " << peak << " KiB";
    std::printf("peak resident memory of the agent: %ld KiB\n", peak);
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(10s), 0);
}

}  // namespace
}  // namespace tev
