// What the model receives of tool results from real server processes:
// the fake server's block of every kind, and the real server-everything's image
// over stdio and Streamable HTTP.
#include <gtest/gtest.h>

#include <utility>

#include "agent/agent.h"
#include "base/process.h"
#include "fake_chat.h"
#include "mcp/router.h"
#include "model/chat_client.h"
#include "peers.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::ChatReply;
using testing::FakeChat;
using testing::LogCapture;

// TEV_BUILD_DIR is a string literal supplied by the build, so the compiler joins the two pieces
// into one path.
const std::string kFake = TEV_BUILD_DIR "/fake_mcp_server";

// The tool messages the model received after the agent made the given calls
// (model-facing names and arguments) on the server started by config.
std::vector<std::string> toolMessages(const MCPServerConfig& config, const std::string& label,
                                      const std::vector<testing::FakeToolCall>& calls) {
  // Runs one whole exchange: the router starts or reaches the server, a scripted model asks for
  // the calls, the agent runs them and sends the results back. What the function returns is read
  // from the second request to the model, so it is what the model was actually sent and not an
  // intermediate value.
  ToolRouter router(nullptr);
  Status added = router.AddExternalServer(label, config);
  EXPECT_TRUE(added.ok()) << added.error().message();
  // Without a server there is nothing to run. The empty list then fails the caller's ASSERT on the
  // number of messages.
  if (!added.ok()) return {};
  EXPECT_TRUE(router.Initialize().ok());

  FakeChat chat;
  // Replies are served in the order pushed: first the tool calls, then a plain text that ends the
  // agent's loop. This is why exactly two requests are expected below.
  chat.Push(ChatReply::Calls(calls));
  chat.Push(ChatReply::Text("seen"));
  ChatClient llm("sk-test", "gpt-4", 0, chat.BaseURL(), 0, 0, 1ms);
  AgentOptions options;
  options.identity.name = "Tester";
  options.identity.username = "t@tev.test";
  // One more than the two model calls needed, so the limit does not cut the exchange short.
  options.maxIterations = 3;
  Agent agent(&llm, &router, options);
  // Comes after the router is initialized and before the event, so that the server's tools are
  // known when the model's calls arrive.
  agent.RefreshTools();
  Status done = agent.ProcessEvent(CancelToken(), "tev://events/taskCreated", "{}");
  EXPECT_TRUE(done.ok()) << done.error().message();
  EXPECT_TRUE(router.Close().ok());

  std::vector<std::string> out;
  auto requests = chat.Requests();
  // Checked before requests[1] is read. One request would mean that no tool result went back;
  // three or more, that the model was asked again.
  if (requests.size() != 2) {
    ADD_FAILURE() << "model calls: " << requests.size();
    return out;
  }
  // The second request repeats the conversation so far, so the other roles are skipped. Results
  // stay in message order.
  for (const auto& m : requests[1].body["messages"])
    if (m["role"] == "tool") out.push_back(m["content"].get<std::string>());
  return out;
}

TEST(ToolContentE2ETest, EveryKindOfContentFromAServerProcessReachesTheModel) {
  LogCapture log;
  MCPServerConfig config;
  config.Command = kFake;
  config.Args = {"--tools", "contents"};
  // The label given to the router becomes the front of the model-facing name, hence fake_contents
  // here and every_get-tiny-image in the next test.
  auto messages = toolMessages(config, "fake",
                               {{"c1", "fake_contents", "{}"}, {"c2", "fake_contents", R"({"structured":true})"}});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            "first\n"
            "[image: image/png, 8 bytes]\n"
            "[audio: audio/wav, 4 bytes]\n"
            "notes\n"
            "[resource: file:///logo.bin, application/octet-stream, 5 bytes]\n"
            "[resource link: report file:///report.pdf]\n"
            "[hologram content]");
  EXPECT_EQ(messages[1], "[image: image/png, 8 bytes]\n" R"({"count":2,"ok":true})");
  // A raw string: the log shows the line break as a backslash and an n, keeping the result on one
  // log line, whereas the model gets a real newline.
  EXPECT_TRUE(log.Contains(R"(Tool result: [image: image/png, 8 bytes]\n{"count":2,"ok":true})"))
      << ::testing::PrintToString(log.Lines());
}

// The real server-everything's image, over stdio and over Streamable HTTP.
TEST(ToolContentE2ETest, TheRealEverythingServersTinyImageReachesTheModelAsAnImageLine) {
  // getenv returns null when PATH is unset, and the empty string then stands in for it.
  const char* path = std::getenv("PATH");
  if (!LookPath("node", path ? path : "")) GTEST_SKIP() << "node is not on PATH: this test needs Node.js";
  std::string script = testing::PeerEntryScript("@modelcontextprotocol/server-everything");
  if (script.empty()) GTEST_SKIP() << "tests/peers/node_modules is missing: run npm ci in tests/peers";
  testing::HTTPPeer http("@modelcontextprotocol/server-everything", {"streamableHttp"});
  // Checked after the two skips, so a machine without Node.js or the installed peer skips the
  // test, while a peer that is installed but does not start fails it.
  ASSERT_GT(http.Port(), 0) << http.Failure() << http.SkipReason();

  MCPServerConfig overStdio;
  overStdio.Command = "node";
  overStdio.Args = {script, "stdio"};
  MCPServerConfig overHTTP;
  overHTTP.URL = http.URL("/mcp");
  overHTTP.Type = "http";
  for (const auto& [transport, config] : {std::pair{"stdio", overStdio}, std::pair{"streamable http", overHTTP}}) {
    SCOPED_TRACE(transport);
    LogCapture log;
    auto messages = toolMessages(config, "every", {{"c1", "every_get-tiny-image", "{}"}});
    ASSERT_EQ(messages.size(), 1u);
    // 4033: the size of the server's PNG once decoded.
    EXPECT_EQ(messages[0],
              "Here's the image you requested:\n[image: image/png, 4033 bytes]\nThe image above is the MCP logo.");
  }
}

}  // namespace
}  // namespace tev
