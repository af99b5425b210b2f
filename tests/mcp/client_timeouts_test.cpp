// The time-outs as the server file and the settings give them, through the
// router to real processes: a server's own "timeout", the max call time, and
// the real server-everything's long operation kept alive by its progress.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"
#include "mcp/router.h"
#include "mcp/server_config.h"
#include "peers.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

std::string textOf(const Result<CallToolResult>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->Content.empty()) return "(no content)";
  return r->Content[0].Text;
}

// The one entry of a server file's text, as the router gets it from the file.
MCPServerConfig entryOf(const std::string& text) {
  auto config = ParseMCPConfig(text);
  EXPECT_TRUE(config.ok()) << config.error().message();
  if (!config.ok() || config->MCPServers.size() != 1) return {};
  return config->MCPServers[0].second;
}

std::string fakeServerEntry(const std::string& args, const std::string& extra) {
  return std::string(R"({"mcpServers":{"slow":{"command":")") + TEV_BUILD_DIR + R"(/fake_mcp_server","args":["--tools","slow",)" + args +
         "]" + extra + "}}}";
}

// The server's "timeout" replaces TEV_MCP_TIMEOUT for it alone.
TEST(ClientTimeoutsTest, ServerTimeoutFromTheFileBoundsItsRequests) {
  struct Case {
    const char* name;
    std::string extra;  // members after "args"
    std::string want;
  } cases[] = {
      {"its own timeout is shorter than the call", R"(,"timeout":0.3)",
       "error: timeout waiting for response from slow"},
      {"the router's applies without one", "", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRouter manager(nullptr);
    RemoteServerTimeouts timeouts;
    timeouts.request = 5s;
    manager.SetRemoteTimeouts(timeouts);
    Status added = manager.AddExternalServer("slow", entryOf(fakeServerEntry(R"("--slow-tool","1000")", c.extra)));
    ASSERT_TRUE(added.ok()) << added.error().message();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(textOf(manager.CallTool("slow.slow", json::object())), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(manager.Close().ok());
  }
}

// The max call time the router is given reaches every server it adds.
TEST(ClientTimeoutsTest, RouterMaxCallTimeEndsEndlessProgress) {
  ToolRouter manager(nullptr);
  RemoteServerTimeouts timeouts;
  timeouts.request = 300ms;
  timeouts.maxCall = 800ms;
  manager.SetRemoteTimeouts(timeouts);
  Status added = manager.AddExternalServer(
      "slow", entryOf(fakeServerEntry(R"("--slow-tool","3000","--progress-every","50")", "")));
  ASSERT_TRUE(added.ok()) << added.error().message();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(textOf(manager.CallTool("slow.slow", json::object())),
            "error: tool call exceeded TEV_MCP_MAX_CALL_TIME (800ms)");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(manager.Close().ok());
}

// server-everything's long operation reports progress at each of its steps when
// given a progress token; with a time-out shorter than the operation but longer
// than a step, the call succeeds only if progress restarts the wait.
TEST(ClientTimeoutsTest, RealServerLongOperationOutlivesTheTimeout) {
  const char* path = std::getenv("PATH");
  if (!LookPath("node", path ? path : "")) GTEST_SKIP() << "node is not on PATH: this test needs Node.js";
  const std::string package = "@modelcontextprotocol/server-everything";
  std::string script = testing::PeerEntryScript(package);
  if (script.empty()) GTEST_SKIP() << "tests/peers/node_modules is missing: run npm ci in tests/peers";
  testing::HTTPPeer streamable(package, {"streamableHttp"});
  ASSERT_GT(streamable.Port(), 0) << streamable.Failure() << streamable.SkipReason();

  struct Case {
    const char* name;
    MCPServerConfig config;
  };
  MCPServerConfig stdio;
  stdio.Command = "node";
  stdio.Args = {script};
  MCPServerConfig http;
  http.URL = streamable.URL("/mcp");
  http.Type = "http";
  const Case cases[] = {{"stdio", stdio}, {"Streamable HTTP", http}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MCPServerConfig config = c.config;
    // Long enough for node to start under a sanitizer on a loaded machine, and
    // half the operation: only progress can keep the call waiting that long.
    config.Timeout = 3s;
    ToolRouter manager(nullptr);
    Status added = manager.AddExternalServer("every", config);
    ASSERT_TRUE(added.ok()) << added.error().message();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(textOf(manager.CallTool("every.trigger-long-running-operation", json{{"duration", 6}, {"steps", 12}})),
              "Long running operation completed. Duration: 6 seconds, Steps: 12.");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_TRUE(manager.Close().ok());
  }
}

}  // namespace
}  // namespace tev
