// tev-agent as a black box: TEV_MCP_TIMEOUT and TEV_MCP_MAX_CALL_TIME reach the
// external servers it starts, and a server's progress keeps its call alive.
#include <signal.h>

#include <gtest/gtest.h>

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

// Three slow servers are called one after another in a single event, and each must end in its own
// way: by the time-out, by a result, or by the upper bound on a call.
TEST(MCPTimeoutsE2ETest, SettingsBoundEachCallAndProgressKeepsOneAlive) {
  FakePlatform platform;
  platform.SetResources(json::parse(R"([{"uri":"tev://events/taskCreated","name":"Task created"}])"));
  FakeChat chat;
  testing::ScratchDir scratch("tev-e2e");
  ASSERT_FALSE(scratch.Path().empty());
  std::string dir = scratch.Path();
  std::string fake = BuildPath("fake_mcp_server");
  {
    // The inner scope closes the stream, so the file is completely written before the agent
    // starts.
    std::ofstream f(dir + "/servers.json");
    // With a time-out of 1 s and a bound of 4 s, silent is given up after 1 s, busy reports every
    // 0.2 s and finishes at 2.5 s, and endless also reports but would need 8 s, so it is cut off
    // at 4 s.
    f << R"({"mcpServers": {
      "silent": {"command": ")" << fake << R"(", "args": ["--tools", "slow", "--slow-tool", "2500"]},
      "busy": {"command": ")" << fake << R"(", "args": ["--tools", "slow", "--slow-tool", "2500", "--progress-every", "200"]},
      "endless": {"command": ")" << fake << R"(", "args": ["--tools", "slow", "--slow-tool", "8000", "--progress-every", "200"]}
    }})";
  }
  chat.Push(ChatReply::Text("pong"));
  // The agent offers a server's tool as server name, underscore, tool name: silent_slow is the
  // tool slow of silent.
  chat.Push(ChatReply::Calls({{"call_1", "silent_slow", "{}"}}));
  chat.Push(ChatReply::Calls({{"call_2", "busy_slow", "{}"}}));
  chat.Push(ChatReply::Calls({{"call_3", "endless_slow", "{}"}}));
  chat.Push(ChatReply::Text("Done waiting."));
  std::map<std::string, std::string> env =
      AgentEnvironment(platform.URL(), chat.BaseURL(),
                       {{"MCP_CONFIG_PATH", "servers.json"}, {"TEV_MCP_TIMEOUT", "1"}, {"TEV_MCP_MAX_CALL_TIME", "4"}});
  {
    AgentProcess p(BuildPath("tev-agent"), env, dir);
    ASSERT_TRUE(p.WaitForLine("Listening for events.")) << ::testing::PrintToString(p.Texts());
    platform.SendResourceUpdated("tev://events/taskCreated", "{}");
    // The three calls take about 1 + 2.5 + 4 = 7.5 s together, hence the longer wait.
    ASSERT_TRUE(p.WaitForLine("Agent response: Done waiting.", 20s)) << ::testing::PrintToString(p.Texts());
    EXPECT_EQ(p.Count("Tool call failed: timeout waiting for response from silent"), 1u)
        << ::testing::PrintToString(p.Texts());
    EXPECT_EQ(p.Count("Tool result: done"), 1u) << "busy outlived the 1 s time-out";
    EXPECT_EQ(p.Count("Tool call failed: tool call exceeded TEV_MCP_MAX_CALL_TIME (4s)"), 1u);
    // The servers heard of the calls given up (each notes it on its stderr).
    EXPECT_TRUE(p.WaitForLine("[silent] stderr: cancelled 3 timeout", 5s)) << ::testing::PrintToString(p.Texts());
    // A call that completed must not be cancelled afterwards.
    EXPECT_EQ(p.Count("[busy] stderr: cancelled"), 0u);
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(15s), 0);
  }
}

}  // namespace
}  // namespace tev
