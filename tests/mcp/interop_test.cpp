// The agent with a real MCP server behind it and a model service that checks
// requests the way the public API does: every offered function name must fit
// its pattern and every array parameter must carry its element schema.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent.h"
#include "fake_chat.h"
#include "model/chat_client.h"
#include "mcp/router.h"
#include "mcp/streamable_transport.h"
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

// The real server-everything over Streamable HTTP: its own messages (the log
// messages its toggle starts, sent apart from any request) come on the GET
// stream, and requests keep their answers meanwhile.
TEST(InteropTest, RealEverythingServersOwnMessagesArriveOnItsGetStream) {
  testing::HTTPPeer peer("@modelcontextprotocol/server-everything", {"streamableHttp"});
  if (!peer.SkipReason().empty()) GTEST_SKIP() << peer.SkipReason();
  ASSERT_GT(peer.Port(), 0) << peer.Failure();
  LogCapture log;
  auto client = std::make_shared<MCPClient>(
      std::make_unique<StreamableTransport>("everything", peer.URL("/mcp"), std::map<std::string, std::string>{}),
      Notices::kQueue);
  auto init = client->Initialize();
  ASSERT_TRUE(init.ok()) << init.error().message();
  auto toggled = client->CallTool("toggle-simulated-logging", json::object());
  ASSERT_TRUE(toggled.ok()) << toggled.error().message();

  // The first message goes out at once, then one every 5 s.
  bool logged = false;
  auto deadline = std::chrono::steady_clock::now() + 8s;
  while (!logged && std::chrono::steady_clock::now() < deadline) {
    std::optional<StreamNotification> item;
    bool closed = false;
    Select sel;
    sel.Recv(*client->Notifications(), item, closed);
    sel.After(deadline - std::chrono::steady_clock::now());
    sel.Wait();
    if (item && item->Message.value("method", "") == "notifications/message") logged = true;
  }
  EXPECT_TRUE(logged);
  auto echoed = client->CallTool("echo", json{{"message", "still answered"}});
  ASSERT_TRUE(echoed.ok()) << echoed.error().message();
  ASSERT_FALSE(echoed->Content.empty());
  EXPECT_EQ(echoed->Content[0].Text, "Echo: still answered");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  // Nothing about the stream went wrong.
  EXPECT_FALSE(log.Contains("event stream")) << ::testing::PrintToString(log.Lines());
}

}  // namespace
}  // namespace tev
