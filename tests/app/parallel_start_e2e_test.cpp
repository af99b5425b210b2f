// tev-agent as a black box: the servers of its server file start side by side,
// so servers that never answer delay "Listening" by one time-out, not one each.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "agent_process.h"
#include "fake_chat.h"
#include "fake_platform.h"
#include "silent_server.h"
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
using testing::SilentServer;

// Finds the first text that starts with the prefix. A missing line gives texts.size(), which is
// below no other index, so each comparison further down fails if the line on its left side is
// absent.
size_t indexOf(const std::vector<std::string>& texts, const std::string& prefix) {
  for (size_t i = 0; i < texts.size(); i++)
    if (texts[i].rfind(prefix, 0) == 0) return i;
  return texts.size();
}

TEST(ParallelStartE2ETest, TwoServersThatNeverAnswerDelayListeningByOneTimeOut) {
  FakePlatform platform;
  FakeChat chat;
  chat.Push(ChatReply::Text("pong"));
  SilentServer first, second;
  testing::ScratchDir scratch("tev-e2e");
  ASSERT_FALSE(scratch.Path().empty());
  std::string dir = scratch.Path();
  {
    // The inner block closes the stream, so the file is complete before the agent reads it.
    std::ofstream f(dir + "/servers.json");
    f << R"({"mcpServers": {
      "first": {"url": ")" << first.URL() << R"(/mcp", "type": "http"},
      "second": {"url": ")" << second.URL() << R"(/sse", "type": "sse"},
      "local": {"command": ")" << BuildPath("fake_mcp_server") << R"(", "args": ["--tools", "t1,t2"]}
    }})";
  }
  // The path is relative and is found because the agent runs in dir. The time-out of 2 s is the
  // unit for the limits below.
  std::map<std::string, std::string> env =
      AgentEnvironment(platform.URL(), chat.BaseURL(), {{"MCP_CONFIG_PATH", "servers.json"}, {"TEV_MCP_TIMEOUT", "2"}});
  {
    AgentProcess p(BuildPath("tev-agent"), env, dir);
    ASSERT_TRUE(p.WaitForLine("Loading MCP server configuration from servers.json"))
        << ::testing::PrintToString(p.Texts());
    // The clock starts at this log line, which leaves the process start out of the measured time.
    auto loading = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.WaitForLine("Listening for events.", 15s)) << ::testing::PrintToString(p.Texts());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - loading).count();
    // Waiting side by side takes about 2 s, one after another about 4 s. The limits of 1.8 and 3.2
    // s leave room for timer error and a slow machine while still telling the two apart.
    EXPECT_GE(elapsed, 1.8) << "the servers were given their time-out";
    EXPECT_LT(elapsed, 3.2) << "one after another would take 4 s";

    const auto texts = p.Texts();
    // The report keeps the order first, second, local, although the two silent servers take their
    // full time-out and "local" can answer sooner.
    const size_t a = indexOf(texts, "Warning: Failed to add external MCP server 'first': ");
    const size_t b = indexOf(texts, "Warning: Failed to add external MCP server 'second': ");
    const size_t c = indexOf(texts, "Added external MCP server 'local' with 2 tools: [t1 t2]");
    const size_t ready = indexOf(texts, "MCP manager initialized with ");
    EXPECT_LT(a, b) << ::testing::PrintToString(texts);
    EXPECT_LT(b, c) << ::testing::PrintToString(texts);
    EXPECT_LT(c, ready) << ::testing::PrintToString(texts);
    // One connection each: a server that timed out is not tried again.
    EXPECT_EQ(first.Accepted(), 1u);
    EXPECT_EQ(second.Accepted(), 1u);
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(15s), 0);
  }
}

}  // namespace
}  // namespace tev
