// tev-agent given credentials in URLs and long login tokens: none of them may
// reach the log, the secret list must not grow with resumes, and the verbose
// lines tell the configuration and each event's figures without a secret.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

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

constexpr char kPlatformPassword[] = "url-pass-4b1e9d";
constexpr char kModelPassword[] = "model-pass-7c2f0a";
constexpr char kServerPassword[] = "server-pass-93d1e";
constexpr char kServerHeader[] = "server-header-6a2b";

// "http://host..." with "user:password@" put in front of the host.
std::string withUserInfo(const std::string& url, const std::string& userInfo) {
  size_t at = url.find("://");
  return url.substr(0, at + 3) + userInfo + "@" + url.substr(at + 3);
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class LogCredentialsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.SetTools(json::parse(R"([{"name":"query","description":"Read data","inputSchema":{"type":"object"}}])"));
    platform.SetResources(json::parse(R"([{"uri":"tev://events/taskCreated","name":"Task created"}])"));
    platform.SetToolHandler([](const std::string&, const json&) {
      return json{{"content", {{{"type", "text"}, {"text", "42 rows"}}}}};
    });
    platform.SetLoginToken("platform-token-first");
    dir = std::filesystem::temp_directory_path() /
          ("tev-log-credentials-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::map<std::string, std::string> env() const {
    return AgentEnvironment(withUserInfo(platform.URL(), std::string("tevuser:") + kPlatformPassword),
                            withUserInfo(chat.BaseURL(), std::string("gw:") + kModelPassword),
                            {{"TEV_MCP_RECONNECT_DELAY", "1"}});
  }

  // Every credential the agent was given, none of which any line may hold.
  static void expectNoCredentials(const AgentProcess& p, const std::vector<std::string>& more = {}) {
    std::vector<std::string> secrets = {kPlatformPassword, kModelPassword, kServerPassword, kServerHeader,
                                        "pw-secret-1", "sk-test-key", "platform-token-first"};
    secrets.insert(secrets.end(), more.begin(), more.end());
    for (const auto& line : p.Lines())
      for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }

  FakePlatform platform;
  FakeChat chat;
  std::filesystem::path dir;
};

TEST_F(LogCredentialsE2ETest, NoLineShowsTheCredentialsOfAURL) {
  // A remote server nobody answers: its failure is logged, its credentials are not.
  std::ofstream(dir / "servers.json") << R"({"mcpServers":{"remote":{"url":"http://srv:)" << kServerPassword
                                      << R"(@127.0.0.1:1/mcp","headers":{"X-Key":")" << kServerHeader << R"("}}}})";
  chat.Push(ChatReply::Text("pong"));
  chat.Push(ChatReply::Text("Noted."));
  auto e = env();
  e["MCP_CONFIG_PATH"] = (dir / "servers.json").string();
  e["TEV_VERBOSE"] = "true";
  AgentProcess p(BuildPath("tev-agent"), e, dir.string());
  ASSERT_TRUE(p.WaitForLine("Listening for events.", 20s)) << ::testing::PrintToString(p.Texts());
  platform.SendResourceUpdated("tev://events/taskCreated", R"({"id":"task-1"})");
  ASSERT_TRUE(p.WaitForLine("Agent response: Noted.")) << ::testing::PrintToString(p.Texts());
  // The URL is written without its user information.
  EXPECT_EQ(p.Count("Connecting to TEV server at " + platform.URL() + "..."), 1u) << ::testing::PrintToString(p.Texts());
  EXPECT_EQ(p.Count("tevuser"), 0u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(5s), 0);
  expectNoCredentials(p);
}

TEST_F(LogCredentialsE2ETest, AnInvalidURLIsQuotedWithoutItsPassword) {
  auto e = env();
  e["TEV_URL"] = std::string("http://tevuser:") + kPlatformPassword + "@bad host/";
  chat.Push(ChatReply::Text("pong"));
  AgentProcess p(BuildPath("tev-agent"), e, dir.string());
  ASSERT_EQ(p.WaitExit(10s), 1);
  EXPECT_TRUE(p.WaitForLine("Failed to login: ")) << ::testing::PrintToString(p.Texts());
  expectNoCredentials(p);
}

TEST_F(LogCredentialsE2ETest, VerboseLinesTellTheConfigurationAndEachEvent) {
  std::ofstream(dir / "servers.json")
      << R"({"mcpServers":{"remote":{"url":"http://srv:)" << kServerPassword
      << R"(@127.0.0.1:1/mcp?token=zz-query-secret","type":"http","headers":{"X-Key":")" << kServerHeader
      << R"("}},"local":{"command":"/bin/true","args":["--key=arg-secret-1"]}}})";
  chat.Push(ChatReply::Text("pong"));
  chat.Push(ChatReply::Calls({{"call_1", "query", R"({"q":"x"})"}}));
  chat.Push(ChatReply::Text("Done."));
  auto e = env();
  e["MCP_CONFIG_PATH"] = (dir / "servers.json").string();
  e["TEV_VERBOSE"] = "true";
  e["OPENAI_MODEL"] = "gpt-test";
  AgentProcess p(BuildPath("tev-agent"), e, dir.string());
  ASSERT_TRUE(p.WaitForLine("Listening for events.", 20s)) << ::testing::PrintToString(p.Texts());
  platform.SendResourceUpdated("tev://events/taskCreated", R"({"id":"task-1"})");
  ASSERT_TRUE(p.WaitForLine("Event done: ")) << ::testing::PrintToString(p.Texts());

  const auto texts = p.Texts();
  const std::string want = "Configuration: model gpt-test at " + chat.BaseURL() +
                           " (timeout 10m0s, 3 retries, retry delay 1s), platform " + platform.URL() +
                           " as agent@tev.test (resume on, reconnect delay 1s, MCP timeout 30s, max call time "
                           "10m0s), servers: remote (http http://127.0.0.1:1/mcp), local (command /bin/true)";
  EXPECT_EQ(std::count(texts.begin(), texts.end(), want), 1) << ::testing::PrintToString(texts);
  // Two model calls of the fake's 10 prompt and 5 completion tokens each, one tool call.
  const std::regex done(
      R"(Event done: tev://events/taskCreated in \d+ ms \(2 model call\(s\), 1 tool call\(s\), 20 prompt \+ 10 completion tokens\))");
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const auto& t) { return std::regex_match(t, done); }), 1)
      << ::testing::PrintToString(texts);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(5s), 0);
  expectNoCredentials(p, {"arg-secret-1"});
}

TEST_F(LogCredentialsE2ETest, WithoutVerboseNeitherLineIsWritten) {
  chat.Push(ChatReply::Text("pong"));
  chat.Push(ChatReply::Text("Noted."));
  AgentProcess p(BuildPath("tev-agent"), env(), dir.string());
  ASSERT_TRUE(p.WaitForLine("Listening for events.")) << ::testing::PrintToString(p.Texts());
  platform.SendResourceUpdated("tev://events/taskCreated", R"({"id":"task-1"})");
  ASSERT_TRUE(p.WaitForLine("Agent response: Noted.")) << ::testing::PrintToString(p.Texts());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(5s), 0);
  EXPECT_EQ(p.Count("Configuration: "), 0u);
  EXPECT_EQ(p.Count("Event done: "), 0u);
}

// Each resume logs in again and gets a fresh long token: the log keeps only the
// one in use, so memory stays flat however often the stream drops.
TEST_F(LogCredentialsE2ETest, ThirtyResumesWithLongTokensKeepMemoryFlat) {
  // Just under the fake's 8 KiB header line limit with "Authorization: Bearer ".
  constexpr size_t kTokenSize = 8 * 1024 - 64;
  auto token = [&](int i) { return std::string(kTokenSize, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  platform.SetLoginToken(token(0));
  chat.Push(ChatReply::Text("pong"));
  auto e = env();
  e["TEV_MCP_RESUME"] = "true";
  AgentProcess p(BuildPath("tev-agent"), e, dir.string());
  ASSERT_TRUE(p.WaitForLine("Listening for events.")) << ::testing::PrintToString(p.Texts());

  long warm = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (int i = 1; i <= 30; i++) {
    platform.SetLoginToken(token(i));
    platform.EndStream();
    ASSERT_TRUE(testing::Eventually([&] { return p.Count("MCP connection resumed: ") >= static_cast<size_t>(i); },
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::max(deadline - std::chrono::steady_clock::now(), {}))))
        << "resume " << i << ": " << ::testing::PrintToString(p.Texts());
    // The first resumes settle the allocator's pools and the fresh clients' buffers.
    if (i == 5) warm = residentKiB(p.pid());
  }
  const long end = residentKiB(p.pid());
  ASSERT_GT(warm, 0);
  // 25 more tokens kept would be about 25 * 10 KiB. A sanitizer's quarantine
  // holds freed memory back, so there the figure says nothing.
  if (!testing::kSanitized) {
    EXPECT_LT(end - warm, 128) << "VmRSS " << warm << " KiB after 5 resumes, " << end << " KiB after 30";
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(5s), 0);
  for (int i = 0; i <= 30; i++) {
    const std::string start = token(i).substr(0, 64);
    for (const auto& line : p.Lines()) ASSERT_EQ(line.find(start), std::string::npos) << line.substr(0, 200);
  }
}

}  // namespace
}  // namespace tev
