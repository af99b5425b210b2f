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

// TEV_BUILD_DIR is joined to the name as adjacent string literals, so the build must define it as
// a quoted string. The fake server has to be built there before these tests run.
const std::string kFake = TEV_BUILD_DIR "/fake_mcp_server";

// Signal 0 delivers nothing and just asks whether the process exists. A zombie still exists, so
// true means the child has been reaped as well as ended. The pid > 0 guard matters because kill
// treats 0 and negative values as groups of processes.
bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Fields other than the command and its arguments keep their defaults. A test that needs another
// setting, such as Restart, changes the returned value.
MCPServerConfig fakeWith(std::vector<std::string> args) {
  MCPServerConfig c;
  c.Command = kFake;
  c.Args = std::move(args);
  return c;
}

// Folds the outcome of a call into one string, so that a test can compare success and failure in
// the same way. Just the first content block is looked at, and IsError is not. A failed call reads
// as "error: " followed by the message.
std::string callText(const ToolRouter& m, const std::string& tool, const json& args = json::object()) {
  auto res = m.CallTool(tool, args);
  if (!res) return "error: " + res.error().message();
  return res->Content.empty() ? "no content" : res->Content[0].Text;
}

// Keeps the order of the list, so comparing the result also checks where each server's tools
// stand.
std::vector<std::string> names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

TEST(StdioRouterTest, ExternalToolsArePrefixedAndRoutedUnderTheirOwnName) {
  // Declared before the router here and in the tests below, so it is destroyed after it and still
  // exists while the router shuts down.
  LogCapture log;
  ToolRouter manager(nullptr);
  // The tool name itself holds a dot. "a.b.c" therefore has to split at the first dot, into server
  // "a" and tool "b.c".
  ASSERT_TRUE(manager.AddExternalServer("a", fakeWith({"--tools", "b.c,received,pid"})).ok());
  ASSERT_TRUE(manager.AddExternalServer("tev", fakeWith({"--tools", "x,pid"})).ok());
  EXPECT_EQ(names(manager.ListTools()),
            (std::vector<std::string>{"a.b.c", "a.received", "a.pid", "tev.x", "tev.pid"}));

  // The fake answers this tool with the arguments it was given, which shows that they arrived
  // unchanged.
  EXPECT_EQ(callText(manager, "a.b.c", json{{"k", 1}}), R"({"k":1})");
  auto received = ParseJSON(callText(manager, "a.received"));
  // The size is checked first because size() - 2 is unsigned and would wrap on a shorter list. The
  // last entry is the call of "received" itself, so the call of "b.c" is the one before it.
  ASSERT_TRUE(received.ok() && received->is_array() && received->size() >= 2);
  // The server sees its own name for the tool, without the "a." prefix. Registration used ids 1
  // and 2 for initialize and tools/list, so the first call has id 3, and its progress token
  // repeats that id.
  EXPECT_EQ((*received)[received->size() - 2].get<std::string>(),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"b.c","arguments":{"k":1},)"
            R"("_meta":{"progressToken":3}}})");

  // "tev." names belong to the platform, which this router does not have.
  EXPECT_EQ(callText(manager, "tev.x"), "error: MCP server 'tev' not found");
  // A known prefix with an unknown tool is refused under the full name the caller used, not under
  // the server's own name for it.
  EXPECT_EQ(callText(manager, "a.nope"), "error: unknown tool: a.nope");

  // atoi gives 0 for text that does not start with a number, such as "error: ...", so the check
  // below also catches a failed call.
  pid_t pid = std::atoi(callText(manager, "a.pid").c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(manager.Close().ok());
  // Asked straight after Close without any waiting, so Close may return only when the child has
  // been stopped and reaped.
  EXPECT_TRUE(gone(pid));
  std::string after = callText(manager, "a.b.c");
  // rfind from position 0 tests for a prefix, leaving the reason at the end open. The tool is
  // still routed after Close and the failure comes from sending, so the message is not "unknown
  // tool".
  EXPECT_EQ(after.rfind("error: failed to send request: ", 0), 0u) << after;
  EXPECT_TRUE(manager.Close().ok()) << "repeatable";
}

TEST(StdioRouterTest, ServerThatExitsDuringRegistrationIsReportedAtOnce) {
  LogCapture log;
  ToolRouter manager(nullptr);
  // The bound of one second shows that registration notices the exit itself and does not sit out a
  // request time-out.
  auto started = std::chrono::steady_clock::now();
  Status st = manager.AddExternalServer("srv", fakeWith({"--say", "fatal: no config", "--exit-at-once", "--exit-status", "3"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_FALSE(st.ok());
  // The message joins three things: the step that failed, how the process ended, and the last line
  // it wrote to stderr. That line is often the one clue to a wrong setup, so it must not get lost.
  EXPECT_EQ(st.error().message(),
            "failed to initialize MCP server 'srv': MCP server 'srv' exited with status 3; last stderr line: fatal: "
            "no config");
  EXPECT_TRUE(manager.ListTools().empty());
  EXPECT_TRUE(manager.Close().ok());
}

TEST(StdioRouterTest, ServersThatCannotStartAreWarnedAboutAndSkipped) {
  LogCapture log;
  std::string path = ::testing::TempDir() + "router_config.json";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the router reads it.
  std::ofstream(path) << R"({"mcpServers":{"missing":{"command":"tev-no-such-program"},)"
                      << R"("good":{"command":")" << kFake << R"(","args":["--tools","t"]},)"
                      << R"("remote":{"url":"http://127.0.0.1:9/sse"}}})";
  ToolRouter manager(nullptr);
  // The call succeeds although two of the three servers fail. Each failure is reported as a
  // warning and the rest are still registered.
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
  // The loop includes 10000, so it makes 10001 names, t0 to t10000, one more than the bound.
  // Joined by commas they take 58896 characters, which still fits into one Linux program argument
  // of at most 128 KiB.
  for (int i = 0; i <= 10000; i++) many += (i ? ",t" : "t") + std::to_string(i);
  std::string path = ::testing::TempDir() + "router_bound_config.json";
  std::ofstream(path) << R"({"mcpServers":{"many":{"command":")" << kFake << R"(","args":["--tools",")" << many
                      << R"("]},"few":{"command":")" << kFake << R"(","args":["--tools","t"]}}})";
  ToolRouter manager(nullptr);
  ASSERT_TRUE(RegisterExternalServers(manager, path).ok());
  // None of the oversized server's tools are offered, not even the first 10000.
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
  // Counts the requests that reached the server, from the lines the fake writes to stderr, and so
  // does not depend on what the router says it did.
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
  // Has to be read before the change is listed, or the comparison below would see no increase. The
  // pause set by --change-tools-after leaves room for that.
  const uint64_t before = manager.ToolsVersion();
  ASSERT_TRUE(log.WaitFor("[srv] stderr: tools changed"));
  auto changedAt = std::chrono::steady_clock::now();
  // The tools are read right after this line appears, so the router must log it only when the new
  // list is in place.
  ASSERT_TRUE(log.WaitFor("Tools of MCP server 'srv' changed: 3 tools", 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - changedAt, 2s);
  // The new tools take the place of the old ones behind "keep", whose own tool is untouched.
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

// The fake answers the first listing and fails those after the change. A failure must neither drop
// the old tools nor stop calls to them.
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
  // Held by pointer so that destroying the router can be timed together with Close.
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
  // Twice the delay, so a listing that had outlived Close would have come due and shown up in the
  // counts below.
  std::this_thread::sleep_for(kToolsChangedDelay * 2);
  EXPECT_EQ(listings(log, "srv"), 1u);
  EXPECT_FALSE(log.Contains("Tools of MCP server"));
  // A listing given up because of Close is no failure and must not be reported as one.
  EXPECT_FALSE(log.Contains("Warning"));
}

// ---- servers that go away ----

// Short enough for a test, and far apart enough to tell which delay was taken.
constexpr Supervision kQuick{50ms, 400ms, 10s};

// The fake's "pid" tool answers with its process id as text. When the call fails, the text begins
// with "error" and the result is 0.
pid_t pidOf(const ToolRouter& m, const std::string& tool) {
  return static_cast<pid_t>(std::atoi(callText(m, tool).c_str()));
}

// A stdio server killed by its pid comes back by itself, with its tools kept
// offered throughout, and its next call reaches the new process.
TEST(StdioRouterTest, KilledServerIsRestartedAndItsNextCallSucceeds) {
  LogCapture log;
  ToolRouter manager(nullptr);
  // Set before the server is added, as in the other tests that shorten the delays.
  manager.SetSupervision(kQuick);
  ASSERT_TRUE(manager.AddExternalServer("srv", fakeWith({"--tools", "pid,echo"})).ok());
  const uint64_t version = manager.ToolsVersion();
  pid_t first = pidOf(manager, "srv.pid");
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(log.WaitFor("MCP server 'srv' killed by signal 9; restarting in 50ms", 5s))
      << ::testing::PrintToString(log.Lines());
  ASSERT_TRUE(log.WaitFor("MCP server 'srv' is back: 2 tools", 5s)) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(names(manager.ListTools()), (std::vector<std::string>{"srv.pid", "srv.echo"}));
  EXPECT_EQ(manager.ToolsVersion(), version) << "the same tools again leave the model's list alone";
  pid_t second = pidOf(manager, "srv.pid");
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(callText(manager, "srv.echo", json{{"a", 1}}), R"({"a":1})");

  // A second death after a short run waits twice as long.
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(log.WaitFor("MCP server 'srv' killed by signal 9; restarting in 100ms", 5s))
      << ::testing::PrintToString(log.Lines());
  // The first restart already logged this same line, so the second one shows only in the count.
  // The wait is needed because calls fail until the server is back.
  ASSERT_TRUE(testing::Eventually([&] { return log.Count("MCP server 'srv' is back: 2 tools") == 2; }));
  pid_t third = pidOf(manager, "srv.pid");
  EXPECT_TRUE(manager.Close().ok());
  EXPECT_TRUE(gone(third)) << "the restarted child is stopped with the router";
}

// A server that exits with a status says so; one that keeps failing to come
// back waits twice as long each time, up to the maximum.
TEST(StdioRouterTest, RestartsThatFailBackOffToTheMaximum) {
  LogCapture log;
  const std::string marker = ::testing::TempDir() + "supervised_once";
  // A marker left by an earlier run would make even the first start exit with 3.
  std::remove(marker.c_str());
  // Runs the fake the first time only; afterwards it exits with 3 at once.
  MCPServerConfig config;
  config.Command = "/bin/sh";
  // The "sh" after the script becomes $0, the marker $1 and the fake $2. Because of exec the fake
  // takes over the shell's process, so the pid it reports is that of the router's own child, and a
  // signal sent to it is seen as that child's death.
  config.Args = {"-c", "if [ -e \"$1\" ]; then echo gone for good >&2; exit 3; fi; : > \"$1\"; exec \"$2\" --tools pid",
                 "sh", marker, kFake};
  ToolRouter manager(nullptr);
  manager.SetSupervision(Supervision{20ms, 80ms, 10s});
  ASSERT_TRUE(manager.AddExternalServer("srv", config).ok());
  ASSERT_EQ(::kill(pidOf(manager, "srv.pid"), SIGTERM), 0);
  ASSERT_TRUE(log.WaitFor("MCP server 'srv' killed by signal 15; restarting in 20ms"));
  const std::string failed =
      "Warning: Failed to restart MCP server 'srv': failed to initialize: MCP server 'srv' exited with status 3; "
      "last stderr line: gone for good; restarting in ";
  // The delay starts at 20ms after the kill and doubles with each failed restart: 40ms, then 80ms.
  for (const char* delay : {"40ms", "80ms"}) ASSERT_TRUE(log.WaitFor(failed + delay)) << delay;
  // A second line with 80ms shows that the delay has stopped growing, where doubling would have
  // given 160ms.
  ASSERT_TRUE(testing::Eventually([&] { return log.Count(failed + "80ms") >= 2; }));
  EXPECT_EQ(log.Count(failed + "160ms"), 0u);
  EXPECT_EQ(callText(manager, "srv.pid"), "error: MCP server 'srv' is restarting");
  EXPECT_TRUE(manager.Close().ok());
  std::remove(marker.c_str());
}

// While a server waits out its back-off, its calls fail at once, and closing
// the router does not wait for the back-off.
TEST(StdioRouterTest, CallsDuringTheBackOffFailAtOnceAndCloseIsPrompt) {
  LogCapture log;
  ToolRouter manager(nullptr);
  // Far longer than the test takes, so both the call and Close below fall within the back-off.
  manager.SetSupervision(Supervision{30s, 60s, 60s});
  ASSERT_TRUE(manager.AddExternalServer("srv", fakeWith({"--tools", "pid"})).ok());
  ASSERT_EQ(::kill(pidOf(manager, "srv.pid"), SIGKILL), 0);
  ASSERT_TRUE(log.WaitFor("MCP server 'srv' killed by signal 9; restarting in 30s"));
  auto start = std::chrono::steady_clock::now();
  // Called directly and not through callText, because the kind of the error is checked too.
  auto call = manager.CallTool("srv.pid", json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().message(), "MCP server 'srv' is restarting");
  EXPECT_EQ(call.error().kind(), ErrorKind::kTransport);
  EXPECT_EQ(names(manager.ListTools()), (std::vector<std::string>{"srv.pid"})) << "still offered";
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager.Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A restart whose server never answers its initialize is ended by Close at once,
// not after the request's time-out.
TEST(StdioRouterTest, CloseEndsARestartUnderWay) {
  LogCapture log;
  const std::string marker = ::testing::TempDir() + "supervised_silent";
  std::remove(marker.c_str());
  MCPServerConfig config;
  config.Command = "/bin/sh";
  // The first run creates the marker and works normally. The next finds it and starts a fake that
  // reads initialize but gives no answer.
  config.Args = {"-c", "if [ -e \"$1\" ]; then exec \"$2\" --never-answer; fi; : > \"$1\"; exec \"$2\" --tools pid",
                 "sh", marker, kFake};
  ToolRouter manager(nullptr);
  manager.SetSupervision(Supervision{20ms, 80ms, 10s});
  ASSERT_TRUE(manager.AddExternalServer("srv", config).ok());
  ASSERT_EQ(::kill(pidOf(manager, "srv.pid"), SIGKILL), 0);
  ASSERT_TRUE(log.WaitFor("MCP server 'srv' killed by signal 9; restarting in 20ms"));
  // The first initialize belongs to registration, the second to the restart. Once both are logged,
  // the restart is waiting for its answer, which is the state Close has to end.
  ASSERT_TRUE(testing::Eventually([&] { return log.Count("[srv] stderr: received initialize") == 2; }))
      << ::testing::PrintToString(log.Lines());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager.Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(log.Count("is back"), 0u) << ::testing::PrintToString(log.Lines());
  std::remove(marker.c_str());
}

// "restart": false leaves a server down: its calls fail with what became of it.
TEST(StdioRouterTest, ServerWithRestartOffStaysDown) {
  LogCapture log;
  ToolRouter manager(nullptr);
  manager.SetSupervision(kQuick);
  MCPServerConfig config = fakeWith({"--tools", "pid"});
  config.Restart = false;
  ASSERT_TRUE(manager.AddExternalServer("srv", config).ok());
  pid_t pid = pidOf(manager, "srv.pid");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(log.WaitFor("MCP server 'srv' killed by signal 9"));
  // Four times the first delay, 200ms, so a restart after 50ms would have begun and been logged.
  std::this_thread::sleep_for(kQuick.initial * 4);
  EXPECT_EQ(log.Count("restarting"), 0u);
  EXPECT_EQ(log.Count("is back"), 0u);
  std::string after = callText(manager, "srv.pid");
  // The last stderr line is the fake's note of the call that fetched the pid. Calls keep getting
  // this cause, not "is restarting", since nothing is going to bring the server back.
  EXPECT_EQ(after, "error: MCP server 'srv' killed by signal 9; last stderr line: received tools/call");
  EXPECT_TRUE(manager.Close().ok());
}

// A server that comes back with other tools has them replaced in place.
TEST(StdioRouterTest, ServerThatComesBackWithOtherToolsHasThemReplaced) {
  LogCapture log;
  const std::string tools = ::testing::TempDir() + "supervised_tools.json";
  std::ofstream(tools) << R"([{"name":"pid","inputSchema":{"type":"object"}}])";
  ToolRouter manager(nullptr);
  manager.SetSupervision(kQuick);
  ASSERT_TRUE(manager.AddExternalServer("keep", fakeWith({"--tools", "k"})).ok());
  ASSERT_TRUE(manager.AddExternalServer("srv", fakeWith({"--tools-file", tools})).ok());
  const uint64_t version = manager.ToolsVersion();
  // Rewritten before the kill, and closed at the end of this statement, so the restarted fake
  // finds the complete new list.
  std::ofstream(tools, std::ios::trunc)
      << R"([{"name":"pid","inputSchema":{"type":"object"}},{"name":"echo","inputSchema":{"type":"object"}}])";
  ASSERT_EQ(::kill(pidOf(manager, "srv.pid"), SIGKILL), 0);
  ASSERT_TRUE(log.WaitFor("MCP server 'srv' is back: 2 tools"));
  EXPECT_EQ(names(manager.ListTools()), (std::vector<std::string>{"keep.k", "srv.pid", "srv.echo"}));
  // The version rises because the list differs. A restart that brings the same tools leaves it
  // unchanged.
  EXPECT_GT(manager.ToolsVersion(), version);
  EXPECT_EQ(callText(manager, "srv.echo", json{{"x", 2}}), R"({"x":2})");
  EXPECT_TRUE(manager.Close().ok());
  std::remove(tools.c_str());
}

}  // namespace
}  // namespace tev
