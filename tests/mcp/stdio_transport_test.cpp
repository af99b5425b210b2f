/*
 * Tests a JSON-RPC client that talks to a child process over its standard streams: line framing,
 * matching answers to requests, time-outs, and starting and stopping the child. The tests built on
 * fake() pass flags that make a scripted server misbehave in one chosen way, then run Connect,
 * Initialize, tool calls and Close in that order, since requests before Connect or after Close
 * fail. call() flattens an answer or an error into one string to compare, and pidOf() with gone()
 * shows whether the child was reaped. Where log lines matter, a LogCapture is set up before the
 * client, so that output from the child's start is caught too. Shutdown times come from a shell
 * script that writes time stamps to a file, and the closing tests talk to real Node.js servers, or
 * are skipped where those are not installed.
 */
#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "base/json.h"
#include "peers.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::ScopedEnv;

using testing::LogCapture;

// The directory comes from the build as a macro. kFake is built from kBuildDir during static
// initialization, which runs in order of definition within a source file, so kBuildDir has to stay
// first.
const std::string kBuildDir = TEV_BUILD_DIR;
const std::string kFake = kBuildDir + "/fake_mcp_server";

// The cast is unchecked, so the client must be one that NewStdioClient made. The result is -1
// while no child has been started, and stays -1 after a failed start.
pid_t pidOf(MCPClient& client) { return static_cast<StdioTransport&>(client.transport()).pid(); }

// Signal 0 delivers nothing and only asks whether the pid exists. A child that exited but was not
// waited for still counts as existing, so ESRCH here means reaped, not merely dead. The pid > 0
// guard matters because kill(-1) and kill(0) address groups of processes; a client without a child
// therefore gives false.
bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Short enough that a test never waits long, long enough for a loaded machine.
StdioOptions quick() {
  // termGrace and maxLineBytes keep their defaults here; tests that depend on them set them on the
  // returned copy.
  StdioOptions o;
  o.responseTimeout = 10s;
  o.closeGrace = 5s;
  return o;
}

// Only builds the client; the child does not run until Connect. The default for options is
// evaluated at each call, so changes one test makes to its own copy do not reach another.
std::shared_ptr<MCPClient> fake(std::vector<std::string> args, StdioOptions options = quick(),
                                std::map<std::string, std::string> env = {}) {
  MCPServerConfig config;
  config.Command = kFake;
  config.Args = std::move(args);
  config.Env = std::move(env);
  return NewStdioClient("srv", config, options);
}

// The first content block's text, or the error's text.
std::string call(MCPClient& client, const std::string& tool, const json& args = json::object()) {
  // A failure of the request gets the "error: " prefix, while a failure the tool reports itself
  // comes back as plain text, because the result is still ok. Tests that care about that
  // difference look at IsError directly.
  auto res = client.CallTool(tool, args);
  if (!res) return "error: " + res.error().message();
  if (res->Content.empty()) return "no content";
  return res->Content[0].Text;
}

// With a start position of 0, rfind can match only at the front, so a long string is not searched
// to its end.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Checks the exact bytes of the conversation, from the first request to a clean exit. The fake
// keeps the lines it was sent and hands them back through its "received" tool, so key order and
// left-out fields are compared as text, not as parsed values.
TEST(StdioClientTest, SpeaksLineDelimitedJSONRPC) {
  LogCapture log;
  auto client = fake({"--tools", "a,b.c"});
  ASSERT_TRUE(client->Connect().ok());
  auto init = client->Initialize();
  ASSERT_TRUE(init.ok()) << init.error().message();
  EXPECT_EQ(init->ServerInfo.Name, "fake-mcp-server");
  EXPECT_EQ(init->ProtocolVersion, "2024-11-05");

  auto tools = client->ListTools();
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].Name, "a");
  EXPECT_EQ((*tools)[1].Name, "b.c");
  EXPECT_EQ((*tools)[1].Description, "fake tool b.c");

  // The arguments are given as text, then n, but come back as n, then text: the JSON object type
  // sorts its keys. The list of received lines below relies on the same order.
  EXPECT_EQ(call(*client, "echo", json{{"text", "hi"}, {"n", 2}}), R"({"n":2,"text":"hi"})");
  EXPECT_EQ(call(*client, "echo"), "<no arguments>") << "empty arguments are left out";

  // The request that asks for the list is itself on it, as id 5. Ids count requests only:
  // initialize takes 1, tools/list 2, the two echoes 3 and 4, while the initialized notification
  // between 1 and 2 carries none. Each progressToken repeats the id of its call, so one more
  // request placed above this line shifts the numbers expected below.
  auto received = ParseJSON(call(*client, "received"));
  ASSERT_TRUE(received.ok());
  const std::vector<std::string> want = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
      R"("capabilities":{"roots":{}},"clientInfo":{"name":"TEV Agent","version":"1.0.0"}}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"n":2,"text":"hi"},)"
      R"("_meta":{"progressToken":3}}})",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","_meta":{"progressToken":4}}})",
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"received",)"
      R"("_meta":{"progressToken":5}}})",
  };
  EXPECT_EQ(received->get<std::vector<std::string>>(), want);

  pid_t pid = pidOf(*client);
  // quick() allows 5 s of close grace, so finishing in under 4 s proves that Close noticed the
  // exit and did not sit out the grace.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "a child that exits at end of input is not waited out";
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(log.Contains("Force killing"));
  // This is checked right after Close with no waiting, so Close must have read the child's stderr
  // to its last line before it returned.
  EXPECT_TRUE(log.Contains("[srv] stderr: end of input"));
}

// Separates the ways a call can go wrong: the tool reports failure inside a good result, the
// server answers with an RPC error, or the answer cannot be decoded. The cases share one client on
// purpose, since none of these may break the connection for the next call.
TEST(StdioClientTest, ToolOutcomes) {
  auto client = fake({});
  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(client->Initialize().ok());

  auto failed = client->CallTool("fail", json::object());
  ASSERT_TRUE(failed.ok()) << "a tool's own failure is a result";
  EXPECT_TRUE(failed->IsError);
  ASSERT_EQ(failed->Content.size(), 1u);
  EXPECT_EQ(failed->Content[0].Text, "it failed");

  struct Case {
    const char* tool;
    const char* want;  // start of the error
  } cases[] = {
      {"rpc-error", "RPC error -32000: tool exploded"},
      {"bad-result", "failed to parse result: "},
      {"bad-response", "failed to parse response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // For "rpc-error" the string must begin "error: RPC error -32000: tool exploded". Only the
    // start is compared, because the decoder's own wording follows the colon in the other two
    // cases.
    std::string got = call(*client, c.tool);
    EXPECT_TRUE(startsWith(got, std::string("error: ") + c.want)) << got;
  }
  EXPECT_EQ(call(*client, "echo", json{{"still", "working"}}), R"({"still":"working"})");
}

// A response that has an id but no result decodes to default values: a nameless server, an empty
// tool list and a call result without content, which call() turns into "no content". None of them
// may become an error.
TEST(StdioClientTest, AnswerWithoutResultIsAnEmptySuccess) {
  auto client = fake({"--no-result", "--tools", "a"});
  ASSERT_TRUE(client->Connect().ok());
  auto init = client->Initialize();
  ASSERT_TRUE(init.ok()) << init.error().message();
  EXPECT_EQ(init->ServerInfo.Name, "");
  auto tools = client->ListTools();
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  EXPECT_TRUE(tools->empty());
  EXPECT_EQ(call(*client, "echo"), "no content");
}

// The test sends no notification of its own, so ListTools can only be answered if Initialize sends
// notifications/initialized after the server's reply and before it returns or the next request
// goes out.
TEST(StdioClientTest, ServerThatWaitsForInitializedNotificationAnswers) {
  auto client = fake({"--require-initialized", "--tools", "t"});
  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(client->Initialize().ok());
  auto tools = client->ListTools();
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ(call(*client, "echo", json{{"k", 1}}), R"({"k":1})");
}

// Whatever comes before the answer, the answer still arrives; only lines that
// are not a JSON object (or null) are worth a log line.
TEST(StdioClientTest, OtherOutputBeforeTheAnswer) {
  struct Case {
    const char* name;
    std::string line;
    // True if the line must cause exactly one "Failed to parse output" entry; false if it must be
    // passed over in silence.
    bool logged;
  } cases[] = {
      {"plain text", "plain text before the answer", true},
      {"empty line", "", true},
      {"broken JSON", "{\"jsonrpc\":", true},
      {"a list", "[1,2]", true},
      {"a string", "\"text\"", true},
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})", false},
      {"null", "null", false},
      {"an answer to no request", R"({"jsonrpc":"2.0","id":999,"result":{}})", false},
      {"a string id", R"({"jsonrpc":"2.0","id":"1","result":{}})", false},
      {"a request from the server", R"({"jsonrpc":"2.0","id":0,"method":"roots/list"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto client = fake({"--before-answer", c.line});
    ASSERT_TRUE(client->Connect().ok());
    auto init = client->Initialize();
    ASSERT_TRUE(init.ok()) << init.error().message();
    // The name proves that the real answer was taken. Initialize has the number 1 as its id, so
    // the line with the string id "1" must not match it; if it did, its empty result would leave
    // the name blank. The same holds for id 999 and for the server's own request with id 0.
    EXPECT_EQ(init->ServerInfo.Name, "fake-mcp-server");
    EXPECT_TRUE(client->Close().ok());
    const std::string prefix = "[srv] Failed to parse output: ";
    EXPECT_EQ(log.Count(prefix), c.logged ? 1u : 0u);
    for (const auto& l : log.Lines()) {
      if (startsWith(l, prefix)) {
        EXPECT_GT(l.size(), prefix.size()) << "the decoder's error is logged";
      }
    }
  }
}

// Only the close grace is shortened, to 100 ms, so the test stays quick as long as the child dies
// at the SIGTERM that follows; the default term grace would otherwise be added.
TEST(StdioClientTest, ChildThatIgnoresEndOfInputIsKilled) {
  LogCapture log;
  StdioOptions o = quick();
  o.closeGrace = 100ms;
  auto client = fake({"--ignore-stdin-eof"}, o);
  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(client->Initialize().ok());
  pid_t pid = pidOf(*client);
  EXPECT_TRUE(client->Close().ok());
  // The message is logged when the close grace runs out and SIGTERM is sent, so it does not by
  // itself mean that SIGKILL was needed.
  EXPECT_TRUE(log.Contains("[srv] Force killing process"));
  EXPECT_TRUE(log.Contains("[srv] stderr: end of input")) << "it did see the end of its input first";
  EXPECT_TRUE(gone(pid)) << "killed and reaped";
}

// A child that stops reading leaves a large request blocked in its write; Close must end it.
TEST(StdioClientTest, CloseEndsAWriteBlockedOnAFullPipe) {
  LogCapture log;
  StdioOptions o = quick();
  o.closeGrace = 100ms;
  auto client = fake({"--never-read"}, o);
  ASSERT_TRUE(client->Connect().ok());
  std::optional<Result<CallToolResult>> res;
  // The request is 4 MiB (4 << 20 bytes), against the 64 KiB a Linux pipe holds by default.
  // CallTool blocks, so it runs in its own thread; the main thread may read res only after the
  // join.
  std::thread writer([&] { res.emplace(client->CallTool("echo", json{{"pad", std::string(4 << 20, 'p')}})); });
  // The pipe holds far less than the request, so the write cannot have finished.
  std::this_thread::sleep_for(100ms);
  // Close has to come before the join. Joined first, the writer would stay blocked until the 10 s
  // response time-out and fail with that error, not with "input closed".
  EXPECT_TRUE(client->Close().ok());
  writer.join();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(res->ok());
  EXPECT_EQ(res->error().message(), "failed to send request: write to stdin: input closed");
  EXPECT_TRUE(log.Contains("[srv] Force killing process"));
}

// Whether the first request meets the exit (a broken pipe, or an answer that
// never comes) or follows it, it fails at once with the exit and the last words.
TEST(StdioClientTest, ChildThatExitsAtStartIsReportedAtOnce) {
  // The client itself must keep the broken-pipe signal from ending us.
  ::signal(SIGPIPE, SIG_DFL);
  // 256 bytes is the longest last line that is quoted whole. A line of 256 comes back unchanged,
  // while one of 259 (256 plus "xyz") is cut to its first 256 and gets "..." appended.
  const std::string exactly(256, 'w');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // True waits until the child has been reaped before the first request, which fixes the order
    // of events. False leaves the race open, so the first request may meet the exit at any point
    // and must still give the same message.
    bool afterTheExit;
    std::string want;
  } cases[] = {
      {"silent, status 0", {"--exit-at-once"}, true, "MCP server 'srv' exited with status 0"},
      {"silent, racing the exit", {"--exit-at-once"}, false, "MCP server 'srv' exited with status 0"},
      {"last words",
       {"--say", "loading", "--say", "fatal: no config", "--exit-at-once", "--exit-status", "3"},
       false,
       "MCP server 'srv' exited with status 3; last stderr line: fatal: no config"},
      {"last words at their bound", {"--say", exactly, "--exit-at-once", "--exit-status", "1"}, true,
       "MCP server 'srv' exited with status 1; last stderr line: " + exactly},
      {"last words past their bound", {"--say", exactly + "xyz", "--exit-at-once", "--exit-status", "1"}, true,
       "MCP server 'srv' exited with status 1; last stderr line: " + exactly + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A long time-out: only noticing the exit can end the wait in time.
    StdioOptions o = quick();
    o.responseTimeout = 30s;
    auto client = fake(c.args, o);
    ASSERT_TRUE(client->Connect().ok());
    if (c.afterTheExit) {
      ASSERT_TRUE(testing::Eventually([&] { return gone(pidOf(*client)); }, 10s)) << "reaped without a Close";
    }
    // The first round may be the one that discovers the exit, and the later ones find it already
    // known. All three must give the same text, so the reason has to be kept and not used up by
    // the first failure.
    for (int i = 0; i < 3; i++) {
      auto started = std::chrono::steady_clock::now();
      auto init = client->Initialize();
      // The response time-out is 30 s here, so a wait that ended through it could not pass this
      // limit.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
      ASSERT_FALSE(init.ok());
      EXPECT_EQ(init.error().message(), c.want);
    }
    EXPECT_TRUE(client->Close().ok());
  }
}

// A server that dies mid-call fails that call, every call waiting beside it and
// every later one at once, not after the response time-out.
TEST(StdioClientTest, ChildThatDiesMidCallFailsEveryRequestAtOnce) {
  struct Case {
    std::string tool;
    json args;
    // The same text is expected three times: from the call that ended the server, from the one
    // waiting beside it, and from requests made afterwards. A child that only closed its output
    // has no exit status to report, so that message names neither a status nor a last line.
    std::string want;
  } cases[] = {
      {"crash", json::object(), "MCP server 'srv' killed by signal 9; last stderr line: received tools/call"},
      {"exit", json{{"status", 7}}, "MCP server 'srv' exited with status 7; last stderr line: received tools/call"},
      {"close-stdout", json::object(), "MCP server 'srv' closed its output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    LogCapture log;
    StdioOptions o = quick();
    o.responseTimeout = 30s;
    // Held echo answers keep a first request waiting while the second ends the server.
    auto client = fake({"--reverse", "2"}, o);
    ASSERT_TRUE(client->Connect().ok());
    ASSERT_TRUE(client->Initialize().ok());
    std::string waiting;
    std::thread waiter([&] { waiting = call(*client, "echo"); });
    // The second call may go out only once the server has the first one. Without this wait it
    // could end the server before the echo was sent, and the test would no longer cover a request
    // that is already waiting.
    ASSERT_TRUE(log.WaitFor("[srv] stderr: received tools/call", 10s));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call(*client, c.tool, c.args), "error: " + c.want);
    // The waiter writes its string from another thread, so the join must come before the
    // comparison. It is also inside the timed stretch, which makes the 3 s limit cover both calls.
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(waiting, "error: " + c.want);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(call(*client, "echo"), "error: " + c.want);
    auto tools = client->ListTools();
    ASSERT_FALSE(tools.ok());
    EXPECT_EQ(tools.error().message(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "later requests are not even sent";
    EXPECT_TRUE(client->Close().ok());
  }
}

// A child that stops reading its input cannot hold a large request's write for
// longer than the response time-out.
TEST(StdioClientTest, WriteToAChildThatStopsReadingEndsAtTheTimeOut) {
  // The response time-out covers the sending as well as the wait for an answer. The 4 MiB request
  // cannot fit in the pipe, so the call must return after 300 ms or more, with the time-out named
  // in the error, and well before 3 s.
  StdioOptions o = quick();
  o.responseTimeout = 300ms;
  o.closeGrace = 100ms;
  auto client = fake({"--never-read"}, o);
  ASSERT_TRUE(client->Connect().ok());
  auto started = std::chrono::steady_clock::now();
  auto res = client->CallTool("echo", json{{"pad", std::string(4 << 20, 'p')}});
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "failed to send request: write to stdin: timeout after 300ms");
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 3s);
  EXPECT_TRUE(client->Close().ok());
}

// A write that timed out part-way leaves half a line in the pipe; the next
// request must not be glued to it once the child reads again.
TEST(StdioClientTest, RequestAfterATimedOutWriteReachesTheChildWhole) {
  // The times are staggered: the write gives up after 1 s, while the child begins to read at about
  // 1.5 s. The first call thus fails with part of its line already in the pipe, and the echo
  // follows once the child reports that it is reading.
  LogCapture log;
  StdioOptions o = quick();
  o.responseTimeout = 1s;
  auto client = fake({"--pause-reading", "1500"}, o);
  ASSERT_TRUE(client->Connect().ok());
  // Four times what a pipe holds, and a short answer: cheap for the child once it reads.
  auto res = client->CallTool("pid", json{{"pad", std::string(256 << 10, 'p')}});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "failed to send request: write to stdin: timeout after 1s");
  ASSERT_TRUE(log.WaitFor("[srv] stderr: reading now", 10s));
  EXPECT_EQ(call(*client, "echo", json{{"after", 1}}), R"({"after":1})");
  // Its notes come on stderr, which another thread reads.
  EXPECT_TRUE(testing::Eventually([&] { return log.Count("[srv] stderr: received tools/call") == 2; }));
  // Two tools/call notes mean that the child got both requests as separate lines. The request that
  // timed out was therefore completed in the background, not cut off, although its caller had
  // already been given an error.
  EXPECT_TRUE(client->Close().ok());
  EXPECT_FALSE(log.Contains("received garbage"));
}

// Tries each stream with a line of exactly 4096 bytes and one of 4097, under a bound of 4096. A
// line at the bound is handled normally; one past it is dropped with a log entry and never reaches
// the decoder, which is why dropped and parseFailed exclude each other.
TEST(StdioClientTest, OverlongLines) {
  const size_t bound = 4096;
  const std::string dropped = "[srv] Dropped output line longer than 4096 bytes";
  const std::string parseFailed = "[srv] Failed to parse output: ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // False only where the initialize answer itself is too long. It is then dropped like any other
    // line, so the request has nothing to match and ends at its time-out.
    bool firstAnswered;
    std::vector<std::string> logged, notLogged;
  } cases[] = {
      {"text line at the bound", {"--long-line", "4096"}, true, {parseFailed}, {dropped}},
      {"text line over the bound", {"--long-line", "4097"}, true, {dropped}, {parseFailed}},
      {"answer at the bound", {"--pad-first", "4096"}, true, {}, {dropped, parseFailed}},
      {"answer over the bound", {"--pad-first", "4097"}, false, {dropped}, {parseFailed}},
      {"stderr line at the bound",
       {"--long-stderr-line", "4096"},
       true,
       {"[srv] stderr: " + std::string(4095, 'e'), "[srv] stderr: after long line"},
       {dropped}},
      {"stderr line over the bound",
       {"--long-stderr-line", "4097"},
       true,
       {dropped, "[srv] stderr: after long line"},
       {"[srv] stderr: eee"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    StdioOptions o = quick();
    o.maxLineBytes = bound;
    // The one case that must run into the time-out gets a short one, so it costs half a second and
    // not ten. The same limit then applies to the echo that follows.
    o.responseTimeout = c.firstAnswered ? 10s : 500ms;
    auto client = fake(c.args, o);
    ASSERT_TRUE(client->Connect().ok());
    auto init = client->Initialize();
    EXPECT_EQ(init.ok(), c.firstAnswered) << (init.ok() ? "answered" : init.error().message());
    // Reading goes on after a dropped line.
    EXPECT_EQ(call(*client, "echo", json{{"after", true}}), R"({"after":true})");
    EXPECT_TRUE(client->Close().ok());
    // Counted, not just searched for, so that a line reported twice also fails. The entry "[srv]
    // stderr: eee" on the other list is a prefix: it catches a dropped stderr line that was logged
    // even in part.
    for (const auto& l : c.logged) EXPECT_EQ(log.Count(l), 1u) << l;
    for (const auto& l : c.notLogged) EXPECT_FALSE(log.Contains(l)) << l;
  }
}

// The default bound is 16 MiB, 16 * 1024 * 1024 = 16777216 bytes, and the line is one byte longer.
// quick() leaves that bound alone, so a change to kMaxLineBytes must also change the number in the
// expected message.
TEST(StdioClientTest, LineOverTheDefaultBoundIsDroppedAndReadingGoesOn) {
  LogCapture log;
  auto client = fake({"--long-line", std::to_string(kMaxLineBytes + 1)});
  ASSERT_TRUE(client->Connect().ok());
  auto init = client->Initialize();
  ASSERT_TRUE(init.ok()) << init.error().message();
  EXPECT_TRUE(log.Contains("[srv] Dropped output line longer than 16777216 bytes"));
  EXPECT_FALSE(log.Contains("[srv] Failed to parse output"));
}

// The shortest line, "flood 0" with its newline, is 8 bytes, so 20000 lines are at least 160000
// bytes, more than the 64 KiB of a default Linux pipe. If stderr were not drained while Initialize
// waits, the child would block in its write.
TEST(StdioClientTest, FloodedStderrIsLoggedWhileRequestsAreAnswered) {
  LogCapture log;
  const int lines = 20000;  // far more than a pipe holds
  auto client = fake({"--flood-stderr", std::to_string(lines)});
  ASSERT_TRUE(client->Connect().ok());
  auto init = client->Initialize();
  ASSERT_TRUE(init.ok()) << init.error().message();
  // Lines are numbered from 0, so the last is 19999. Waiting for it first makes the count below
  // final; counting earlier could miss lines still being read.
  ASSERT_TRUE(log.WaitFor("[srv] stderr: flood " + std::to_string(lines - 1), 10s));
  EXPECT_EQ(log.Count("[srv] stderr: flood "), static_cast<size_t>(lines));
  EXPECT_TRUE(log.Contains("[srv] stderr: flood 0"));
}

TEST(StdioClientTest, ProgramIsSearchedInTheAgentsPath) {
  // Copied into a string before the loop changes PATH, since the pointer from getenv may not
  // outlive a later change to the variable.
  const std::string agentPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  struct Case {
    const char* name;
    std::string agentPATH, serverPATH;
    std::string want;  // the child's PATH entries, or the start error
  } cases[] = {
      {"Env PATH reaches the child but not the search", kBuildDir + ":" + agentPath, "/nonexistent-dir",
       R"(["/nonexistent-dir"])"},
      {"a program only on the Env PATH is not found", agentPath, kBuildDir,
       "failed to start MCP server 'srv': exec: \"fake_mcp_server\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.agentPATH);
    MCPServerConfig config;
    // A bare name, because a command with a slash in it is not looked up in PATH.
    config.Command = "fake_mcp_server";
    config.Env = {{"PATH", c.serverPATH}};
    auto client = NewStdioClient("srv", config, quick());
    Status st = client->Connect();
    // want serves both outcomes, so a case that goes the wrong way fails as well: an unexpected
    // start error does not equal the PATH list, and an unexpected start gives a PATH list that
    // does not equal the error.
    if (!st) {
      EXPECT_EQ(st.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(client->Initialize().ok());
    EXPECT_EQ(call(*client, "env", json{{"name", "PATH"}}), c.want);
  }
}

// The entry named "srv" of a server file, as the agent loads it.
MCPServerConfig entryOf(const json& file) {
  // Goes through the real parser because the variables used in the headers of other entries affect
  // what "srv" may inherit, and a hand-built config would lack that. A parse error or a missing
  // entry gives an empty config, which the caller catches by checking Command.
  auto config = ParseMCPConfig(file.dump());
  if (!config) return {};
  for (const auto& [name, server] : config->MCPServers)
    if (name == "srv") return server;
  return {};
}

// A child gets a short allow-list of the agent's variables and its entry's
// env; the whole environment only when its entry asks, and never the agent's
// secrets (its own two, and the variables any header of the file takes).
TEST(StdioClientTest, ChildEnvironment) {
  ScopedEnv password("TEV_PASSWORD", "agent-password");
  ScopedEnv key("OPENAI_API_KEY", "agent-key");
  ScopedEnv docs("DOCS_API_TOKEN", "docs-token");
  ScopedEnv aws("AWS_SECRET_ACCESS_KEY", "aws-secret");
  ScopedEnv unrelated("TEV_STDIO_TEST_VAR", "inherited");
  ScopedEnv locale("LC_ALL", "C");
  ScopedEnv github("TEV_STDIO_TEST_GITHUB", "gh-token");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The "env" tool answers with a JSON array of the values found for a name, so [] means that the
  // variable is absent. A variable that was added without removing the inherited one would show up
  // as two values.
  const std::string pathSeen = json::array({path}).dump();
  // This entry is only parsed and never connected to. It is there for its header, which makes
  // DOCS_API_TOKEN a secret: with inheritEnv the token reaches the child when this entry is absent
  // and is withheld when it is present.
  const json docsServer = {{"url", "http://127.0.0.1:9/mcp"}, {"headers", {{"Authorization", "Bearer ${DOCS_API_TOKEN}"}}}};
  struct Case {
    const char* name;
    json entry;               // beside "command"
    json others;              // further entries of the file
    std::map<std::string, std::string> want;  // variable -> its entries in the child
  } cases[] = {
      {"the allow-list by default",
       json::object(),
       json::object(),
       {{"DOCS_API_TOKEN", "[]"},
        {"AWS_SECRET_ACCESS_KEY", "[]"},
        {"TEV_PASSWORD", "[]"},
        {"OPENAI_API_KEY", "[]"},
        {"TEV_STDIO_TEST_VAR", "[]"},
        {"LC_ALL", R"(["C"])"},
        {"PATH", pathSeen}}},
      {"its own env, a variable expanded",
       {{"env", {{"GITHUB_TOKEN", "${TEV_STDIO_TEST_GITHUB}"}, {"MODE", "plain ${not a name}"}}}},
       json::object(),
       {{"GITHUB_TOKEN", R"(["gh-token"])"}, {"MODE", R"(["plain ${not a name}"])"}, {"TEV_STDIO_TEST_GITHUB", "[]"}}},
      {"its own env replaces an inherited variable",
       {{"env", {{"LC_ALL", "from-config"}}}},
       json::object(),
       {{"LC_ALL", R"(["from-config"])"}}},
      {"inheritEnv: the whole environment but the agent's secrets",
       {{"inheritEnv", true}},
       json::object(),
       {{"DOCS_API_TOKEN", R"(["docs-token"])"},
        {"AWS_SECRET_ACCESS_KEY", R"(["aws-secret"])"},
        {"TEV_STDIO_TEST_VAR", R"(["inherited"])"},
        {"TEV_PASSWORD", "[]"},
        {"OPENAI_API_KEY", "[]"},
        {"LC_ALL", R"(["C"])"},
        {"PATH", pathSeen}}},
      {"inheritEnv: a variable a header takes is a secret too",
       {{"inheritEnv", true}},
       {{"docs", docsServer}},
       {{"DOCS_API_TOKEN", "[]"}, {"AWS_SECRET_ACCESS_KEY", R"(["aws-secret"])"}}},
      {"inheritEnv: its own env may still pass a secret on",
       {{"inheritEnv", true}, {"env", {{"DOCS", "${DOCS_API_TOKEN}"}}}},
       {{"docs", docsServer}},
       {{"DOCS", R"(["docs-token"])"}, {"DOCS_API_TOKEN", "[]"}}},
      {"its own env may set the agent's secret names",
       {{"env", {{"OPENAI_API_KEY", "server-key"}, {"TEV_PASSWORD", ""}}}},
       json::object(),
       {{"OPENAI_API_KEY", R"(["server-key"])"}, {"TEV_PASSWORD", R"([""])"}}},
      {"inheritEnv false is the default",
       {{"inheritEnv", false}},
       json::object(),
       {{"TEV_STDIO_TEST_VAR", "[]"}, {"LC_ALL", R"(["C"])"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json entry = c.entry;
    entry["command"] = kFake;
    // Starts from the other entries and adds "srv" to them, so the parser sees one file with all
    // its servers, as the agent would.
    json servers = c.others;
    servers["srv"] = entry;
    MCPServerConfig config = entryOf({{"mcpServers", servers}});
    ASSERT_EQ(config.Command, kFake);
    ASSERT_FALSE(config.Invalid.has_value()) << config.Invalid->message();
    auto client = NewStdioClient("srv", config, quick());
    ASSERT_TRUE(client->Connect().ok());
    ASSERT_TRUE(client->Initialize().ok());
    for (const auto& [name, want] : c.want) EXPECT_EQ(call(*client, "env", json{{"name", name}}), want) << name;
  }
}

// A shell child that notes, with its own clock, the end of its input, a
// SIGTERM, and (while it runs on) that it is still alive; "exit" ends it at
// the end of its input, "save" on SIGTERM, "stay" only SIGKILL does.
MCPServerConfig shutdownRecorder(const std::string& record, const std::string& mode) {
  // The script is passed with -c, so "sh" becomes $0, the record path $1 and the mode $2; being
  // arguments, they are not parsed as shell code. cat returns at the end of input, which is how
  // "eof" gets noted. The loop sleeps 20 ms at a time because a shell runs its trap only after the
  // current command ends, so a SIGTERM is noted soon after it arrives.
  MCPServerConfig config;
  config.Command = "/bin/sh";
  config.Args = {"-c",
                 R"sh(rec=$1; mode=$2
now() { date +%s%N; }
trap 'echo "term $(now)" >> "$rec"; if [ "$mode" = save ]; then echo "saved $(now)" >> "$rec"; exit 0; fi' TERM
cat > /dev/null
echo "eof $(now)" >> "$rec"
if [ "$mode" = exit ]; then exit 0; fi
while :; do echo "alive $(now)" >> "$rec"; sleep 0.02; done)sh",
                 "sh", record, mode};
  return config;
}

// What the child noted: the first time of each kind, and the last "alive" time.
struct ShutdownRecord {
  std::map<std::string, std::chrono::nanoseconds> first;
  // SIGKILL cannot be trapped or noted, so the last sign of life stands in for the moment of the
  // kill.
  std::optional<std::chrono::nanoseconds> lastAlive;
};

ShutdownRecord readRecord(const std::string& path) {
  ShutdownRecord r;
  std::ifstream in(path);
  std::string kind;
  long long ns;
  // Stops at the first pair that does not parse, such as a line cut short by the kill. A file that
  // does not exist gives an empty record, which the tests catch by asking for "eof" first.
  while (in >> kind >> ns) {
    std::chrono::nanoseconds t(ns);
    // emplace leaves an existing key alone, so the earliest time of each kind is kept, while
    // lastAlive below is overwritten each time.
    r.first.emplace(kind, t);
    if (kind == "alive") r.lastAlive = t;
  }
  return r;
}

class ChildShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "stdio_shutdown_XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name only after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Starts the recorder, lets it settle into its wait for input, and closes it;
  // returns how long Close took.
  std::chrono::nanoseconds startAndClose(const std::string& mode, StdioOptions options) {
    // Kept in a member so that the test can read the record after Close. The file is named after
    // the mode, which keeps the cases of one test apart in their shared directory.
    record_ = dir_ + "/" + mode;
    auto client = NewStdioClient("srv", shutdownRecorder(record_, mode), options);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(client->Connect().ok());
    pid_ = pidOf(*client);
    // Gives the shell time to set its trap and reach cat. If the input were closed or SIGTERM sent
    // before that, the record would lack entries that the tests need.
    std::this_thread::sleep_for(100ms);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->Close().ok());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(gone(pid_)) << "reaped by Close";
    return took;
  }

  std::string dir_, record_;
  pid_t pid_ = -1;
};

// Pins the defaults by value, which takes no time; the other shutdown test with a table sets its
// own shorter graces, and RealDefaultTimes waits these out.
TEST_F(ChildShutdownTest, DefaultsAreFiveSecondsThenTwo) {
  StdioOptions o;
  EXPECT_EQ(o.closeGrace, 5s);
  EXPECT_EQ(o.termGrace, 2s);
}

// Input closed, SIGTERM after the close grace, SIGKILL after the term grace;
// a child that goes in time is spared the next step.
TEST_F(ChildShutdownTest, InputClosedThenSIGTERMThenSIGKILL) {
  const auto closeGrace = 600ms, termGrace = 1000ms;
  // The child notes each time through a program of its own, which a loaded
  // machine may start late.
  const auto early = 150ms, late = 1500ms;
  // With a 600 ms close grace and a 1000 ms term grace, "exit" must be done within 600 ms, "save"
  // within 1600 ms, and "stay" must take at least 1600 ms.
  struct Case {
    const char* mode;
    bool terminated, killed;
  } cases[] = {
      {"exit", false, false},
      {"save", true, false},
      {"stay", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LogCapture log;
    StdioOptions o = quick();
    o.closeGrace = closeGrace;
    o.termGrace = termGrace;
    auto took = startAndClose(c.mode, o);
    ShutdownRecord r = readRecord(record_);
    ASSERT_TRUE(r.first.count("eof")) << "the input was closed first";
    // One entry for "save" as well as "stay": the line belongs to the SIGTERM step, and going on
    // to SIGKILL does not log it again.
    EXPECT_EQ(log.Count("[srv] Force killing process"), c.terminated ? 1u : 0u);
    EXPECT_EQ(r.first.count("term"), c.terminated ? 1u : 0u);
    if (!c.terminated) {
      EXPECT_LT(took, closeGrace) << "a child that exits at the end of its input is not waited out";
      continue;
    }
    auto term = r.first.at("term") - r.first.at("eof");
    // Both stamps come from the child's clock. If "eof" is noted late, the gap looks shorter than
    // the real grace, hence the 150 ms of slack below; a late "term" stretches it, hence the 1500
    // ms above. The accepted range is 450 ms up to 2100 ms.
    EXPECT_GE(term, closeGrace - early);
    EXPECT_LT(term, closeGrace + late);
    if (!c.killed) {
      EXPECT_TRUE(r.first.count("saved")) << "SIGTERM let it finish";
      EXPECT_LT(took, closeGrace + termGrace) << "no wait for the SIGKILL it did not need";
      continue;
    }
    ASSERT_TRUE(r.lastAlive.has_value());
    auto killed = *r.lastAlive - r.first.at("term");
    EXPECT_GE(killed, termGrace - 300ms) << "it ran on for the term grace";
    EXPECT_LT(killed, termGrace + late);
    // took is measured in this process, not by the child, so the lower limit needs no slack: Close
    // cannot return before both graces, 1600 ms together, have passed.
    EXPECT_GE(took, closeGrace + termGrace);
    EXPECT_LT(took, closeGrace + termGrace + 2 * late);
  }
}

// Once, at the real times: 5 s to SIGTERM, 2 s more to SIGKILL.
TEST_F(ChildShutdownTest, RealDefaultTimes) {
  // Sets only the response time-out, so the graces are the real defaults. "stay" needs both of
  // them, 7 s in all, and Close has to finish within 10 s. This makes it a slow test by design.
  LogCapture log;
  StdioOptions o;
  o.responseTimeout = 10s;
  auto took = startAndClose("stay", o);
  ShutdownRecord r = readRecord(record_);
  ASSERT_TRUE(r.first.count("eof") && r.first.count("term") && r.lastAlive.has_value());
  auto term = r.first.at("term") - r.first.at("eof");
  EXPECT_GE(term, 5s - 150ms);
  EXPECT_LT(term, 6500ms);
  auto killed = *r.lastAlive - r.first.at("term");
  EXPECT_GE(killed, 1700ms);
  EXPECT_LT(killed, 3500ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(log.Count("[srv] Force killing process"), 1u);
}

// Descriptors without close-on-exec survive into an exec'd program, so the start must close
// everything above 2 itself. A stray copy of a pipe end would also keep that pipe from reporting
// its end after the owner closed it.
TEST(StdioClientTest, ChildGetsOnlyItsStandardStreams) {
  // Descriptors without close-on-exec, as a library might leave them.
  int leaked = ::open("/dev/null", O_RDONLY);
  int leakedPipe[2];
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::pipe(leakedPipe), 0);
  auto first = fake({});
  auto second = fake({});
  ASSERT_TRUE(first->Connect().ok());
  // Started while the agent still holds its ends of the first child's pipes, which are therefore
  // the descriptors that could slip into the second.
  ASSERT_TRUE(second->Connect().ok());
  ASSERT_TRUE(first->Initialize().ok());
  ASSERT_TRUE(second->Initialize().ok());
  EXPECT_EQ(call(*first, "fds"), "[0,1,2]");
  EXPECT_EQ(call(*second, "fds"), "[0,1,2]") << "nothing of the first child's pipes";
  ::close(leaked);
  ::close(leakedPipe[0]);
  ::close(leakedPipe[1]);
}

TEST(StdioClientTest, ChildRunsWhereAndAsTheAgentSays) {
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(kBuildDir.c_str()), 0);
  char here[PATH_MAX];
  // Asks for the directory again and does not compare with kBuildDir, since getcwd returns the
  // path with symbolic links resolved, as the child will see it.
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  MCPServerConfig config;
  config.Command = "./fake_mcp_server";  // relative, from the working directory
  config.Args = {"--before-answer", "", "--tools", "x y"};
  auto client = NewStdioClient("srv", config, quick());
  Status st = client->Connect();
  // The working directory belongs to the whole process, so it is put back before the start is
  // checked; a failed assertion first would leave later tests in the wrong directory. The child
  // got its own when it was started and is not affected.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(client->Initialize().ok());
  // The argument "x y" arrives as one entry, which shows that the arguments go to the program as
  // they are and no shell splits them.
  EXPECT_EQ(call(*client, "argv"), R"(["./fake_mcp_server","--before-answer","","--tools","x y"])");
  EXPECT_EQ(call(*client, "cwd"), here);
  EXPECT_EQ(call(*client, "pgid"), std::to_string(::getpgrp())) << "no process group of its own";
}

// The agent ignores SIGPIPE and its threads may block signals for a signal task;
// neither may carry over into a server.
TEST(StdioClientTest, ChildStartsWithDefaultSignals) {
  // A blocked signal mask and an ignored signal both survive fork and exec, so the start has to
  // reset them for the child. This thread blocks SIGINT and SIGTERM just around Connect, and
  // restores its own mask before the checks so that a failure does not leave the signals blocked.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto client = fake({});
  Status st = client->Connect();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(client->Initialize().ok());
  EXPECT_EQ(call(*client, "signals"), "SIGPIPE default, blocked: none");
}

// Walks through the states in which a request or a start must be refused. Close is final even on a
// client that was never started, may be repeated, and turns later requests into the same "input
// closed" error that a write interrupted by Close gets.
TEST(StdioClientTest, CloseIsRepeatableAndEndsRequests) {
  auto client = fake({});
  EXPECT_TRUE(client->Close().ok()) << "before Start";
  EXPECT_FALSE(client->Connect().ok()) << "a closed client stays closed";
  EXPECT_EQ(pidOf(*client), -1);

  auto fresh = fake({});
  auto before = fresh->Initialize();
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(startsWith(before.error().message(), "failed to send request: ")) << before.error().message();
  ASSERT_TRUE(fresh->Connect().ok());
  ASSERT_TRUE(fresh->Initialize().ok());
  pid_t pid = pidOf(*fresh);
  EXPECT_TRUE(fresh->Close().ok());
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(fresh->Close().ok());
  auto after = fresh->ListTools();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "failed to send request: write to stdin: input closed");
  auto afterCall = fresh->CallTool("echo", json::object());
  ASSERT_FALSE(afterCall.ok());
  EXPECT_TRUE(startsWith(afterCall.error().message(), "failed to send request: "));
}

// Problems with the program must come out of Connect itself, not as a later exit of the child. A
// name without a slash is looked up in PATH and reported as not found there; one with a slash is
// tried directly and reported with the system's error text.
TEST(StdioClientTest, StartFailures) {
  std::string dir = ::testing::TempDir() + "stdio_start_XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string plain = dir + "/not-executable";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // start tries it. It is created without an execute bit, which is refused with "Permission
  // denied", as a directory is.
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::string command, want;
  } cases[] = {
      {"tev-no-such-program",
       "failed to start MCP server 'srv': exec: \"tev-no-such-program\": executable file not found in $PATH"},
      {"", "failed to start MCP server 'srv': exec: \"\": executable file not found in $PATH"},
      {dir + "/missing", "failed to start MCP server 'srv': exec " + dir + "/missing: No such file or directory"},
      {plain, "failed to start MCP server 'srv': exec " + plain + ": Permission denied"},
      {dir, "failed to start MCP server 'srv': exec " + dir + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    MCPServerConfig config;
    config.Command = c.command;
    auto client = NewStdioClient("srv", config, quick());
    Status st = client->Connect();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    // No pid is kept from a failed start, so the Close calls below have no child to signal or wait
    // for.
    EXPECT_EQ(pidOf(*client), -1);
    EXPECT_TRUE(client->Close().ok());
    EXPECT_TRUE(client->Close().ok());
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

// A descendant that keeps the output pipes open must not keep Close waiting.
TEST(StdioClientTest, CloseDoesNotWaitForADescendantHoldingTheOutput) {
  // The grandchild inherits the output pipes, so they do not reach their end when the child exits.
  // Close must go by the child's exit and still collect what was written before it, instead of
  // reading until the end of the file.
  LogCapture log;
  auto client = fake({"--grandchild"});
  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(client->Initialize().ok());
  // atoi gives 0 for text that is not a number, such as an error from call(). The check that
  // follows also protects the kill at the end, since pid 0 would mean this process's own group.
  pid_t grandchild = std::atoi(call(*client, "grandchild").c_str());
  ASSERT_GT(grandchild, 0);
  pid_t pid = pidOf(*client);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Close().ok());
  // Less than the 5 s close grace, so neither the grace nor the life of the grandchild was waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(log.Contains("Force killing")) << "the child itself exited at end of input";
  EXPECT_TRUE(log.Contains("[srv] stderr: end of input")) << "output written before the exit is still read";
  ::kill(grandchild, SIGKILL);
}

// The block holds the only reference to the client, so leaving it runs the destructor. The pid is
// checked straight afterwards, which means that the destructor must not return until the child has
// been killed and reaped.
TEST(StdioClientTest, DestructorStopsTheChild) {
  pid_t pid;
  {
    StdioOptions o = quick();
    o.closeGrace = 100ms;
    auto client = fake({"--ignore-stdin-eof"}, o);
    ASSERT_TRUE(client->Connect().ok());
    pid = pidOf(*client);
    ASSERT_FALSE(gone(pid));
  }
  EXPECT_TRUE(gone(pid));
}

// Real MCP servers, installed from tests/peers by npm.
class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    auto found = LookPath("node", path ? path : "");
    // A skip in SetUp also keeps the test body from running, so the tests can rely on node being
    // found.
    if (!found) GTEST_SKIP() << "node is not on PATH: the real MCP server tests need Node.js";
    node_ = *found;
  }

  // Returns null when the package's script is not there, and each test then skips itself. The long
  // response time-out leaves room for a slow start of Node.js.
  std::shared_ptr<MCPClient> start(const std::string& package, std::map<std::string, std::string> env = {}) {
    std::string script = testing::PeerEntryScript(package);
    if (script.empty()) return nullptr;
    MCPServerConfig config;
    config.Command = "node";
    config.Args = {script};
    config.Env = std::move(env);
    StdioOptions o;
    o.responseTimeout = 30s;
    // A server that keeps running after the end of its input is killed soon after.
    o.closeGrace = 1s;
    return NewStdioClient("peer", config, o);
  }

  static bool hasTool(const std::vector<Tool>& tools, const std::string& name) {
    for (const auto& t : tools)
      if (t.Name == name) return true;
    return false;
  }

  std::string node_;
};

TEST_F(RealServerTest, MemoryServerKeepsEntities) {
  std::string dir = ::testing::TempDir() + "memory_XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // The fresh directory gives the server a store of its own, so the graph holds nothing from an
  // earlier run and the searches below find only what this test creates.
  auto client = start("@modelcontextprotocol/server-memory", {{"MEMORY_FILE_PATH", dir + "/memory.jsonl"}});
  if (!client) GTEST_SKIP() << "tests/peers/node_modules is missing: run npm ci in tests/peers";
  Status st = client->Connect();
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto init = client->Initialize();
  ASSERT_TRUE(init.ok()) << init.error().message();
  EXPECT_FALSE(init->ServerInfo.Name.empty());
  auto tools = client->ListTools();
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  EXPECT_TRUE(hasTool(*tools, "create_entities"));
  EXPECT_TRUE(hasTool(*tools, "read_graph"));

  // The empty list is written as json::array(), since empty braces would not produce a JSON array.
  json entities = {{"entities",
                    json::array({{{"name", "tev-agent"}, {"entityType", "program"}, {"observations", {"speaks stdio"}}},
                                 {{"name", "fake-server"}, {"entityType", "test"}, {"observations", json::array()}}})}};
  auto created = client->CallTool("create_entities", entities);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_FALSE(created->IsError) << (created->Content.empty() ? "" : created->Content[0].Text);

  std::string graph = call(*client, "read_graph");
  EXPECT_NE(graph.find("tev-agent"), std::string::npos) << graph;
  EXPECT_NE(graph.find("speaks stdio"), std::string::npos) << graph;
  std::string found = call(*client, "search_nodes", json{{"query", "tev-agent"}});
  EXPECT_NE(found.find("tev-agent"), std::string::npos) << found;
  // Both entities were stored, so the absence of the second shows that the query was really passed
  // on and applied.
  EXPECT_EQ(found.find("fake-server"), std::string::npos) << found;

  pid_t pid = pidOf(*client);
  EXPECT_TRUE(client->Close().ok());
  EXPECT_TRUE(gone(pid));
  std::system(("rm -rf '" + dir + "'").c_str());
}

// A plain round trip against a server not written for these tests, which shows that the client's
// messages are understood outside the fake as well.
TEST_F(RealServerTest, EverythingServerEchoes) {
  auto client = start("@modelcontextprotocol/server-everything");
  if (!client) GTEST_SKIP() << "tests/peers/node_modules is missing: run npm ci in tests/peers";
  Status st = client->Connect();
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto init = client->Initialize();
  ASSERT_TRUE(init.ok()) << init.error().message();
  auto tools = client->ListTools();
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  EXPECT_TRUE(hasTool(*tools, "echo"));
  EXPECT_EQ(call(*client, "echo", json{{"message", "hello from tev"}}), "Echo: hello from tev");
  pid_t pid = pidOf(*client);
  EXPECT_TRUE(client->Close().ok());
  EXPECT_TRUE(gone(pid));
}

// The everything server asks for our roots once initialized, and again from
// this tool; unanswered, the tool waited out our time-out and the server's
// stderr said "Failed to request roots from client".
TEST_F(RealServerTest, EverythingServerGetsItsRootsListAnswered) {
  LogCapture log;
  auto client = start("@modelcontextprotocol/server-everything");
  if (!client) GTEST_SKIP() << "tests/peers/node_modules is missing: run npm ci in tests/peers";
  ASSERT_TRUE(client->Connect().ok());
  auto init = client->Initialize();
  ASSERT_TRUE(init.ok()) << init.error().message();
  // Past the server's own request after initialize (350 ms).
  std::this_thread::sleep_for(500ms);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(startsWith(call(*client, "get-roots-list"),
                         "The client supports roots but no roots are currently configured."));
  // The response time-out is 30 s here, so finishing within 5 s shows that the tool got its roots
  // answer and did not wait for one in vain.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  pid_t pid = pidOf(*client);
  EXPECT_TRUE(client->Close().ok());
  EXPECT_TRUE(gone(pid));
  // Close has read the child's stderr to its end.
  EXPECT_FALSE(log.Contains("Failed to request roots")) << ::testing::PrintToString(log.Lines());
  EXPECT_FALSE(log.Contains("Failed to answer"));
}

}  // namespace
}  // namespace tev
