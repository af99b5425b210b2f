// tev-agent as a black box: a stdio server killed by its pid is started again
// and the next event's call of its tool reaches it; one whose entry says
// "restart": false stays down.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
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

// The pid a "pid" tool result carries, from the agent's line for it.
pid_t resultPid(const AgentProcess& p, size_t nth) {
  size_t seen = 0;
  for (const auto& text : p.Texts()) {
    const std::string prefix = "Tool result: ";
    if (text.rfind(prefix, 0) != 0) continue;
    // The count goes over tool results only, from zero and across events, so the second event's
    // first result is number 2.
    if (seen++ == nth) return static_cast<pid_t>(std::atoi(text.c_str() + prefix.size()));
  }
  // Too few results give 0, as does one that isn't a number. Callers must check for a positive pid
  // before using it with kill, where 0 means the caller's whole process group.
  return 0;
}

// Both servers run the same program and differ only in "restart", so any difference after the
// kills comes from that entry. The tool gives the server's own pid, which serves both to kill it
// and to tell a new process from the old one.
TEST(SupervisionE2ETest, KilledServerIsRestartedForTheNextEventAndOneWithRestartOffIsNot) {
  FakePlatform platform;
  platform.SetResources(json::parse(R"([{"uri":"tev://events/taskCreated","name":"Task created"}])"));
  FakeChat chat;
  testing::ScratchDir scratch("tev-e2e");
  ASSERT_FALSE(scratch.Path().empty());
  std::string dir = scratch.Path();
  std::string fake = BuildPath("fake_mcp_server");
  {
    // The inner block closes the file, so its contents are on disk before the agent starts.
    std::ofstream f(dir + "/servers.json");
    f << R"({"mcpServers": {
      "kept": {"command": ")" << fake << R"(", "args": ["--tools", "pid"]},
      "once": {"command": ")" << fake << R"(", "args": ["--tools", "pid"], "restart": false}
    }})";
  }
  chat.SetStrict(true);
  // Replies are used up in order: "pong" during the start, then two for each event, one that calls
  // both tools and one that ends the turn with text.
  chat.Push(ChatReply::Text("pong"));
  chat.Push(ChatReply::Calls({{"call_1", "kept_pid", "{}"}, {"call_2", "once_pid", "{}"}}));
  chat.Push(ChatReply::Text("first"));
  chat.Push(ChatReply::Calls({{"call_3", "kept_pid", "{}"}, {"call_4", "once_pid", "{}"}}));
  chat.Push(ChatReply::Text("second"));
  std::map<std::string, std::string> env =
      AgentEnvironment(platform.URL(), chat.BaseURL(), {{"MCP_CONFIG_PATH", "servers.json"}});
  {
    AgentProcess p(BuildPath("tev-agent"), env, dir);
    ASSERT_TRUE(p.WaitForLine("Listening for events.", 30s)) << ::testing::PrintToString(p.Texts());
    platform.SendResourceUpdated("tev://events/taskCreated", "{}");
    ASSERT_TRUE(p.WaitForLine("Agent response: first", 20s)) << ::testing::PrintToString(p.Texts());
    const pid_t kept = resultPid(p, 0), once = resultPid(p, 1);
    ASSERT_GT(kept, 0);
    ASSERT_GT(once, 0);
    ASSERT_EQ(::kill(kept, SIGKILL), 0);
    ASSERT_EQ(::kill(once, SIGKILL), 0);
    ASSERT_TRUE(p.WaitForLine("MCP server 'kept' killed by signal 9; restarting in 1s"))
        << ::testing::PrintToString(p.Texts());
    // The second event has to wait for this line, or its call could arrive while the server is
    // still down.
    ASSERT_TRUE(p.WaitForLine("MCP server 'kept' is back: 1 tools")) << ::testing::PrintToString(p.Texts());
    ASSERT_TRUE(p.WaitForLine("MCP server 'once' killed by signal 9"));

    platform.SendResourceUpdated("tev://events/taskCreated", "{}");
    ASSERT_TRUE(p.WaitForLine("Agent response: second", 20s)) << ::testing::PrintToString(p.Texts());
    // Results 0 and 1 came from the first event, so 2 is the restarted server's answer. The call
    // to 'once' fails and is logged as a failure, not as a result.
    const pid_t again = resultPid(p, 2);
    EXPECT_GT(again, 0);
    EXPECT_NE(again, kept);
    EXPECT_EQ(p.Count("Tool call failed: MCP server 'once' killed by signal 9"), 1u)
        << ::testing::PrintToString(p.Texts());
    // Checked after the second event, so a call to the dead server must not have brought it back
    // either.
    EXPECT_EQ(p.Count("MCP server 'once' is back"), 0u);

    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(10s), 0);
  }
}

}  // namespace
}  // namespace tev
