// The router over real stdio clients of the fake server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "mcp/router.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::LogCapture;

const std::string kFake = TEV_BUILD_DIR "/fake_mcp_server";

bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

MCPServerConfig fakeWith(std::vector<std::string> args) {
  MCPServerConfig c;
  c.Command = kFake;
  c.Args = std::move(args);
  return c;
}

std::string callText(const ToolRouter& m, const std::string& tool, const json& args = json::object()) {
  auto res = m.CallTool(tool, args);
  if (!res) return "error: " + res.error().message();
  return res->Content.empty() ? "no content" : res->Content[0].Text;
}

std::vector<std::string> names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

TEST(StdioRouterTest, ExternalToolsArePrefixedAndRoutedUnderTheirOwnName) {
  LogCapture log;
  ToolRouter manager(nullptr);
  ASSERT_TRUE(manager.AddExternalServer("a", fakeWith({"--tools", "b.c,received,pid"})).ok());
  ASSERT_TRUE(manager.AddExternalServer("tev", fakeWith({"--tools", "x,pid"})).ok());
  EXPECT_EQ(names(manager.ListTools()),
            (std::vector<std::string>{"a.b.c", "a.received", "a.pid", "tev.x", "tev.pid"}));

  EXPECT_EQ(callText(manager, "a.b.c", json{{"k", 1}}), R"({"k":1})");
  auto received = ParseJSON(callText(manager, "a.received"));
  ASSERT_TRUE(received.ok() && received->is_array() && received->size() >= 2);
  EXPECT_EQ((*received)[received->size() - 2].get<std::string>(),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"b.c","arguments":{"k":1}}})");

  // "tev." names belong to the platform, which this router does not have.
  EXPECT_EQ(callText(manager, "tev.x"), "error: MCP server 'tev' not found");
  EXPECT_EQ(callText(manager, "a.nope"), "error: unknown tool: a.nope");

  pid_t pid = std::atoi(callText(manager, "a.pid").c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(manager.Close().ok());
  EXPECT_TRUE(gone(pid));
  std::string after = callText(manager, "a.b.c");
  EXPECT_EQ(after.rfind("error: failed to send request: ", 0), 0u) << after;
  EXPECT_TRUE(manager.Close().ok()) << "repeatable";
}

TEST(StdioRouterTest, ServerThatExitsDuringRegistrationIsReportedAtOnce) {
  LogCapture log;
  ToolRouter manager(nullptr);
  auto started = std::chrono::steady_clock::now();
  Status st = manager.AddExternalServer("srv", fakeWith({"--say", "fatal: no config", "--exit-at-once", "--exit-status", "3"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to initialize MCP server 'srv': MCP server 'srv' exited with status 3; last stderr line: fatal: "
            "no config");
  EXPECT_TRUE(manager.ListTools().empty());
  EXPECT_TRUE(manager.Close().ok());
}

TEST(StdioRouterTest, ServersThatCannotStartAreWarnedAboutAndSkipped) {
  LogCapture log;
  std::string path = ::testing::TempDir() + "router_config.json";
  std::ofstream(path) << R"({"mcpServers":{"missing":{"command":"tev-no-such-program"},)"
                      << R"("good":{"command":")" << kFake << R"(","args":["--tools","t"]},)"
                      << R"("remote":{"url":"http://127.0.0.1:9/sse"}}})";
  ToolRouter manager(nullptr);
  ASSERT_TRUE(RegisterExternalServers(manager, path).ok());
  EXPECT_EQ(names(manager.ListTools()), (std::vector<std::string>{"good.t"}));
  EXPECT_EQ(log.Count("Warning: Failed to add external MCP server 'missing': failed to start MCP server 'missing': "
                      "failed to start MCP server 'missing': exec: \"tev-no-such-program\": executable file not found "
                      "in $PATH"),
            1u);
  // A remote entry is no command to run: nothing listens there, and it says so.
  EXPECT_EQ(log.Count("Warning: Failed to add external MCP server 'remote': failed to initialize MCP server 'remote': "
                      "request failed: Post \"http://127.0.0.1:9/sse\": "),
            1u)
      << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(callText(manager, "good.t", json{{"v", "w"}}), R"({"v":"w"})");
  EXPECT_TRUE(manager.Close().ok());
  std::remove(path.c_str());
}

// A server that lists more tools than the bound is left out with the bound
// named; the others stay.
TEST(StdioRouterTest, AServerOverTheToolBoundIsLeftOut) {
  LogCapture log;
  std::string many;
  for (int i = 0; i <= 10000; i++) many += (i ? ",t" : "t") + std::to_string(i);
  std::string path = ::testing::TempDir() + "router_bound_config.json";
  std::ofstream(path) << R"({"mcpServers":{"many":{"command":")" << kFake << R"(","args":["--tools",")" << many
                      << R"("]},"few":{"command":")" << kFake << R"(","args":["--tools","t"]}}})";
  ToolRouter manager(nullptr);
  ASSERT_TRUE(RegisterExternalServers(manager, path).ok());
  EXPECT_EQ(names(manager.ListTools()), (std::vector<std::string>{"few.t"}));
  EXPECT_EQ(log.Count("Warning: Failed to add external MCP server 'many': failed to list tools from MCP server "
                      "'many': MCP server 'many' lists more than 10000 tools"),
            1u)
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(manager.Close().ok());
  std::remove(path.c_str());
}

// ---- tools that change ----

size_t listings(const LogCapture& log, const std::string& server) {
  return log.Count("[" + server + "] stderr: received tools/list");
}

// A burst of list_changed notifications from a real server gives one listing,
// and the router offers the new tools and routes calls to them.
TEST(StdioRouterTest, ChangedToolsAreListedOnceForABurstAndRoutedAfterwards) {
  LogCapture log;
  ToolRouter manager(nullptr);
  ASSERT_TRUE(manager.AddExternalServer("keep", fakeWith({"--tools", "k"})).ok());
  ASSERT_TRUE(manager
                  .AddExternalServer("srv", fakeWith({"--tools", "old", "--change-tools-after", "100", "--changed-tools",
                                                      "n1,n2,received", "--list-changed", "5"}))
                  .ok());
  const uint64_t before = manager.ToolsVersion();
  ASSERT_TRUE(log.WaitFor("[srv] stderr: tools changed"));
  auto changedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(log.WaitFor("Tools of MCP server 'srv' changed: 3 tools", 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - changedAt, 2s);
  EXPECT_EQ(names(manager.ListTools()), (std::vector<std::string>{"keep.k", "srv.n1", "srv.n2", "srv.received"}));
  EXPECT_GT(manager.ToolsVersion(), before);
  EXPECT_EQ(callText(manager, "srv.n1", json{{"v", 1}}), R"({"v":1})");
  EXPECT_EQ(callText(manager, "srv.old"), "error: unknown tool: srv.old");
  // Longer than the delay again: late notifications of the burst would have listed by now.
  std::this_thread::sleep_for(kToolsChangedDelay * 2);
  EXPECT_EQ(listings(log, "srv"), 2u) << "one at registration, one for the burst";
  EXPECT_EQ(listings(log, "keep"), 1u);
  EXPECT_EQ(log.Count("Tools of MCP server"), 1u);
  EXPECT_TRUE(manager.Close().ok());
}

TEST(StdioRouterTest, AFailedListingKeepsTheOldToolsWithAWarning) {
  LogCapture log;
  ToolRouter manager(nullptr);
  ASSERT_TRUE(manager
                  .AddExternalServer("srv", fakeWith({"--tools", "old", "--change-tools-after", "50", "--changed-tools",
                                                      "new", "--fail-lists-after-change"}))
                  .ok());
  ASSERT_TRUE(log.WaitFor("Warning: Failed to list the changed tools of MCP server 'srv', keeping the old ones: "
                          "RPC error -32000: tools unavailable",
                          2s));
  EXPECT_EQ(names(manager.ListTools()), std::vector<std::string>{"srv.old"});
  EXPECT_EQ(callText(manager, "srv.old", json{{"v", 2}}), R"({"v":2})");
  EXPECT_FALSE(log.Contains("Tools of MCP server"));
  EXPECT_TRUE(manager.Close().ok());
}

// Close while a change waits out its delay: no listing afterwards, and no wait.
TEST(StdioRouterTest, CloseDuringTheDelayEndsTheListingPromptly) {
  LogCapture log;
  auto manager = std::make_unique<ToolRouter>(nullptr);
  ASSERT_TRUE(manager
                  ->AddExternalServer("srv", fakeWith({"--tools", "old", "--change-tools-after", "0", "--changed-tools",
                                                       "new"}))
                  .ok());
  ASSERT_TRUE(log.WaitFor("[srv] stderr: tools changed"));
  // Well within the delay, for the notification behind that line to be read.
  std::this_thread::sleep_for(kToolsChangedDelay / 6);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager->Close().ok());
  manager.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kToolsChangedDelay);
  std::this_thread::sleep_for(kToolsChangedDelay * 2);
  EXPECT_EQ(listings(log, "srv"), 1u);
  EXPECT_FALSE(log.Contains("Tools of MCP server"));
  EXPECT_FALSE(log.Contains("Warning"));
}

}  // namespace
}  // namespace tev
