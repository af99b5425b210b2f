// Start-up's registration of a server file: the servers start side by side, yet
// the lines, the tools and the routes come in the file's order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "mcp/router.h"
#include "silent_server.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::LogCapture;
using testing::SilentServer;

const std::string kFake = TEV_BUILD_DIR "/fake_mcp_server";

MCPServerConfig fakeWith(std::vector<std::string> args) {
  MCPServerConfig c;
  c.Command = kFake;
  c.Args = std::move(args);
  return c;
}

MCPServerConfig remote(const std::string& url, const std::string& type) {
  MCPServerConfig c;
  c.URL = url;
  c.Type = type;
  return c;
}

std::vector<std::string> names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

// The lines that name a server's outcome, each up to the server's name.
std::vector<std::string> outcomes(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    if (line.rfind("Added external MCP server '", 0) != 0 &&
        line.rfind("Warning: Failed to add external MCP server '", 0) != 0)
      continue;
    const size_t name = line.find('\'') + 1;
    out.push_back(line.substr(0, line.find('\'', name) + 1));
  }
  return out;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(RouterStartTest, ServersThatNeverAnswerCostOneTimeOutNotOneEach) {
  LogCapture log;
  SilentServer first, second;
  ToolRouter manager(nullptr);
  RemoteServerTimeouts timeouts;
  timeouts.request = 1s;
  manager.SetRemoteTimeouts(timeouts);
  MCPConfig config;
  config.MCPServers = {{"first", remote(first.URL() + "/mcp", "http")},
                       {"second", remote(second.URL() + "/sse", "sse")}};

  auto start = std::chrono::steady_clock::now();
  manager.AddExternalServers(config);
  const double elapsed = secondsSince(start);

  EXPECT_GE(elapsed, 0.9) << "each waited for its time-out";
  EXPECT_LT(elapsed, 1.7) << "one after another would take 2 s";
  EXPECT_EQ(first.Accepted(), 1u);
  EXPECT_EQ(second.Accepted(), 1u);
  EXPECT_EQ(outcomes(log), (std::vector<std::string>{"Warning: Failed to add external MCP server 'first'",
                                                     "Warning: Failed to add external MCP server 'second'"}))
      << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(manager.GetToolCount(), 0u);
  EXPECT_EQ(manager.GetServerNames(), (std::vector<std::string>{"tev"}));
  EXPECT_TRUE(manager.Close().ok());
}

// The slow server is first in the file and finishes last; the one that fails
// finishes first. Everything still reads as if they had been added in turn.
TEST(RouterStartTest, LinesToolsAndRoutesFollowTheFileNotTheFinishingOrder) {
  LogCapture log;
  ToolRouter manager(nullptr);
  MCPConfig config;
  config.MCPServers = {
      {"a", fakeWith({"--pause-reading", "700", "--tools", "b.pid,echo"})},
      {"broken", fakeWith({"--exit-at-once", "--exit-status", "3"})},
      {"a.b", fakeWith({"--tools", "pid,more"})},
  };
  auto start = std::chrono::steady_clock::now();
  manager.AddExternalServers(config);
  const double elapsed = secondsSince(start);

  EXPECT_EQ(outcomes(log), (std::vector<std::string>{"Added external MCP server 'a'",
                                                     "Warning: Failed to add external MCP server 'broken'",
                                                     "Added external MCP server 'a.b'"}))
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Contains("Added external MCP server 'a' with 2 tools: [b.pid echo]"))
      << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(names(manager.ListTools()), (std::vector<std::string>{"a.b.pid", "a.echo", "a.b.pid", "a.b.more"}));
  EXPECT_EQ(manager.GetServerNames(), (std::vector<std::string>{"tev", "a", "a.b"}));
  // The shared name goes to the server added last, as it did in turn: "a.b"'s
  // "pid" answers with a number, where "a"'s "b.pid" would echo its arguments.
  auto res = manager.CallTool("a.b.pid", json::object());
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_FALSE(res->Content.empty());
  EXPECT_GT(std::atoi(res->Content[0].Text.c_str()), 0) << res->Content[0].Text;
  EXPECT_LT(elapsed, 5.0);
  EXPECT_TRUE(manager.Close().ok());
}

// One more server than start at once: the last waits for a place, and all are
// still added, in order.
TEST(RouterStartTest, ServersPastTheParallelBoundWaitForAPlace) {
  LogCapture log;
  ToolRouter manager(nullptr);
  MCPConfig config;
  std::vector<std::string> want;
  for (size_t i = 0; i <= kMaxParallelServerStarts; i++) {
    std::string name = "s" + std::to_string(i);
    config.MCPServers.emplace_back(name, fakeWith({"--pause-reading", "500", "--tools", "t"}));
    want.push_back("Added external MCP server '" + name + "'");
  }
  auto start = std::chrono::steady_clock::now();
  manager.AddExternalServers(config);
  const double elapsed = secondsSince(start);

  EXPECT_GE(elapsed, 1.0) << "the 17th started only after one of the first 16 was done";
  EXPECT_EQ(outcomes(log), want) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(manager.GetToolCount(), kMaxParallelServerStarts + 1);
  EXPECT_TRUE(manager.Close().ok());
}

TEST(RouterStartTest, AnEmptyFileAddsNothing) {
  LogCapture log;
  ToolRouter manager(nullptr);
  manager.AddExternalServers(MCPConfig{});
  EXPECT_EQ(manager.GetToolCount(), 0u);
  EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Lines());
}

}  // namespace
}  // namespace tev
