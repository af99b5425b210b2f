// The agent with a real MCP server behind it and a model service that checks
// requests the way the public API does: every offered function name must fit
// its pattern and every array parameter must carry its element schema.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent.h"
#include "fake_chat.h"
#include "model/chat_client.h"
#include "mcp/router.h"
#include "peers.h"
#include "base/process.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::ChatReply;
using testing::FakeChat;
using testing::LogCapture;

TEST(InteropTest, RealMemoryServerToolsAreAcceptedByAStrictModelService) {
  const char* path = std::getenv("PATH");
  if (!LookPath("node", path ? path : "")) GTEST_SKIP() << "node is not on PATH: this test needs Node.js";
  std::string script = testing::PeerEntryScript("@modelcontextprotocol/server-memory");
  if (script.empty()) GTEST_SKIP() << "tests/peers/node_modules is missing: run npm ci in tests/peers";

  std::string dir = ::testing::TempDir() + "interop_XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  MCPServerConfig config;
  config.Command = "node";
  config.Args = {script};
  config.Env = {{"MEMORY_FILE_PATH", dir + "/memory.jsonl"}};

  LogCapture log;
  ToolRouter manager(nullptr);
  Status added = manager.AddExternalServer("mem", config);
  ASSERT_TRUE(added.ok()) << added.error().message();
  ASSERT_TRUE(manager.Initialize().ok());

  FakeChat chat;
  chat.SetStrict(true);
  chat.Push(ChatReply::Calls(
      {{"call_1", "mem_create_entities",
        R"({"entities":[{"name":"release-notes","entityType":"task","observations":["due Friday"]}]})"}}));
  chat.Push(ChatReply::Calls({{"call_2", "mem_read_graph", "{}"}}));
  chat.Push(ChatReply::Text("Remembered."));
  ChatClient llm("sk-test", "gpt-4", 0, chat.BaseURL(), 0, 0, 1ms);
  AgentOptions options;
  options.identity.name = "Tester";
  options.identity.username = "t@tev.test";
  options.maxIterations = 5;
  Agent agent(&llm, &manager, options);
  agent.RefreshTools();

  CancelToken ctx;
  Status done = agent.ProcessEvent(ctx, "tev://events/taskCreated", "{}");
  EXPECT_TRUE(done.ok()) << done.error().message();
  EXPECT_TRUE(log.Contains("Agent response: Remembered.")) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Contains("Calling tool: mem.create_entities with args: map[entities:[map[entityType:task "
                           "name:release-notes observations:[due Friday]]]]"));

  auto reqs = chat.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The array parameter went out with its element schema.
  bool sawItems = false;
  for (const auto& t : reqs[0].body["tools"]) {
    if (t["function"]["name"] == "mem_create_entities") {
      const json& entities = t["function"]["parameters"]["properties"]["entities"];
      EXPECT_EQ(entities["type"], "array");
      sawItems = entities.contains("items") && entities["items"].is_object() && !entities["items"].empty();
    }
  }
  EXPECT_TRUE(sawItems);
  // The second tool message holds what the real server stored.
  const json& messages = reqs[2].body["messages"];
  ASSERT_GE(messages.size(), 6u);
  std::string graph = messages.back()["content"];
  EXPECT_NE(graph.find("release-notes"), std::string::npos) << graph;
  EXPECT_NE(graph.find("due Friday"), std::string::npos) << graph;

  EXPECT_TRUE(manager.Close().ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tev
