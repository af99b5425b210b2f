// What the agent's external servers see of its environment, asked of the
// children themselves through the model's tool calls.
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
using testing::FakeToolCall;

// Two child servers run the same fake binary, one plain and one with inheritEnv, and the scripted
// model calls each one's env tool for the variables in the table. The answers travel back to the
// model in its next request, so the test reads what the children saw from the tool messages of
// that request.
TEST(ChildEnvironmentE2ETest, ChildrenGetTheAllowListOrAllButTheSecrets) {
  FakePlatform platform;
  FakeChat chat;
  platform.SetTools(json::parse(R"([{"name":"query","inputSchema":{"type":"object"}}])"));
  platform.SetResources(json::parse(R"([{"uri":"tev://events/taskCreated","name":"Task created"}])"));
  platform.SetLoginToken("platform-token-xyz");

  testing::ScratchDir scratch("tev-env-e2e");
  ASSERT_FALSE(scratch.Path().empty());
  const std::string dir = scratch.Path();
  const std::string fake = BuildPath("fake_mcp_server");
  {
    std::ofstream f(dir + "/servers.json");
    // The raw string is closed and reopened around the binary's path, so the ${...} placeholders
    // land in the file literally and are left for the agent to expand. Server peer matters for its
    // header: it refers to PEER_TOKEN, and the table expects that variable to be withheld even
    // from the child that inherits.
    f << R"({"mcpServers": {
      "plain": {"command": ")" << fake << R"(", "args": ["--tools", "env"], "env": {"GITHUB_TOKEN": "${GITHUB_TOKEN}"}},
      "whole": {"command": ")" << fake << R"(", "args": ["--tools", "env"], "inheritEnv": true},
      "peer": {"url": "http://127.0.0.1:9/mcp", "type": "http", "headers": {"Authorization": "Bearer ${PEER_TOKEN}"}}
    }})";
    // A variable the agent holds from its .env file is one of its own all the same.
    std::ofstream(dir + "/.env") << "AWS_SECRET_ACCESS_KEY=aws-e2e\n";
  }

  // The expected text is a JSON array: [] means the child has no such variable, and a single
  // element also shows that it was not passed twice.
  struct Case {
    std::string server, variable, want;  // want: the child's entries of that variable
  } cases[] = {
      {"plain", "DOCS_API_TOKEN", "[]"},
      {"plain", "AWS_SECRET_ACCESS_KEY", "[]"},
      {"plain", "TEV_PASSWORD", "[]"},
      {"plain", "OPENAI_API_KEY", "[]"},
      {"plain", "GITHUB_TOKEN", R"(["gh-e2e"])"},
      {"plain", "LC_ALL", R"(["C"])"},
      {"plain", "PATH", R"(["/usr/bin:/bin"])"},
      {"whole", "DOCS_API_TOKEN", R"(["docs-e2e"])"},
      {"whole", "AWS_SECRET_ACCESS_KEY", R"(["aws-e2e"])"},
      {"whole", "TEV_PASSWORD", "[]"},
      {"whole", "OPENAI_API_KEY", "[]"},
      {"whole", "PEER_TOKEN", "[]"},
      {"whole", "LC_ALL", R"(["C"])"},
  };
  std::vector<FakeToolCall> calls;
  // The call id carries the row number, which ties each answer to its row: call_4 asks plain_env
  // for GITHUB_TOKEN.
  for (size_t i = 0; i < std::size(cases); i++)
    calls.push_back({"call_" + std::to_string(i), cases[i].server + "_env",
                     json{{"name", cases[i].variable}}.dump()});
  chat.SetStrict(true);
  chat.Push(ChatReply::Text("pong"));
  chat.Push(ChatReply::Calls(calls));
  chat.Push(ChatReply::Text("Looked around."));

  // AWS_SECRET_ACCESS_KEY is not passed here, so the value that whole reports has to come from the
  // .env file in dir.
  std::map<std::string, std::string> env = AgentEnvironment(platform.URL(), chat.BaseURL(),
                                                            {{"MCP_CONFIG_PATH", "servers.json"},
                                                             {"DOCS_API_TOKEN", "docs-e2e"},
                                                             {"GITHUB_TOKEN", "gh-e2e"},
                                                             {"PEER_TOKEN", "peer-e2e"},
                                                             {"LC_ALL", "C"}});
  {
    AgentProcess p(BuildPath("tev-agent"), env, dir);
    ASSERT_TRUE(p.WaitForLine("Listening for events.", 30s)) << ::testing::PrintToString(p.Texts());
    EXPECT_EQ(p.Count("Added external MCP server 'plain' with "), 1u) << ::testing::PrintToString(p.Texts());
    EXPECT_EQ(p.Count("Added external MCP server 'whole' with "), 1u) << ::testing::PrintToString(p.Texts());

    // The event goes out after the agent has said that it listens, since an earlier one might
    // reach nobody.
    platform.SendResourceUpdated("tev://events/taskCreated", "{}");
    ASSERT_TRUE(p.WaitForLine("Agent response: Looked around.", 20s)) << ::testing::PrintToString(p.Texts());
    auto reqs = chat.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    std::map<std::string, std::string> toolMessages;
    for (const auto& m : reqs[2].body["messages"])
      if (m.value("role", "") == "tool") toolMessages[m.value("tool_call_id", "")] = m.value("content", "");
    // A call without an answer reads as an empty string here, which matches no row, so a lost
    // result fails too.
    for (size_t i = 0; i < std::size(cases); i++)
      EXPECT_EQ(toolMessages["call_" + std::to_string(i)], cases[i].want) << cases[i].server << " " << cases[i].variable;

    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(10s), 0);
    EXPECT_EQ(p.Count("Force killing process"), 0u) << "both children exit at the end of their input";
  }
}

}  // namespace
}  // namespace tev
