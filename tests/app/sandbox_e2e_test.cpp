// tev-agent as a black box against the bundled sandbox platform and its
// scripted model, the way the demo runs them.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "agent_process.h"
#include "fake_chat.h"
#include "sandbox.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::AgentProcess;
using testing::BuildPath;
using testing::ChatReply;
using testing::FakeChat;

// One sandbox serves as both platform and model for the agent under test. Tests act on it through
// its admin paths and judge the outcome by the agent's log, the sandbox's log and the sandbox's
// stored data.
class SandboxE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox::Options o;
    // Not a word of the log: a secret is redacted wherever it appears.
    o.password = "sandbox-pw";
    // The sandbox may log while the test reads, so both sides take the lock.
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      sandboxLog_.push_back(line);
    };
    sb_ = std::make_unique<sandbox::Sandbox>(o);
    ASSERT_TRUE(sb_->Start());
  }
  // Members are destroyed in reverse order, so mu_ and sandboxLog_ go before sb_, whose log
  // callback uses them. The sandbox is therefore stopped here and not left to its destructor.
  void TearDown() override { sb_->Stop(); }

  // The model's base address is the sandbox's own address plus /v1. The reconnect delay of 1 s
  // keeps the tests that drop streams short.
  std::map<std::string, std::string> env() const {
    return {{"PATH", "/usr/bin:/bin"},        {"TEV_URL", sb_->URL()},
            {"TEV_USERNAME", "agent@tev.local"}, {"TEV_PASSWORD", "sandbox-pw"},
            {"OPENAI_API_KEY", "sandbox-key"},   {"OPENAI_BASE_URL", sb_->URL() + "/v1"},
            {"TEV_MCP_RECONNECT_DELAY", "1"}};
  }

  // Returns a copy, so callers can walk through it without holding the lock.
  std::vector<std::string> sandboxLog() const {
    std::lock_guard<std::mutex> l(mu_);
    return sandboxLog_;
  }

  // The MCP requests the sandbox saw, as "method (id N)" / "method".
  std::vector<std::string> mcpRequests() const {
    std::vector<std::string> out;
    // Takes what follows the first colon and space: "mcp x: tools/list (id 2)" gives "tools/list
    // (id 2)". Lines of another form are skipped.
    std::regex re(R"(^mcp [^:]+: (.*)$)");
    for (const auto& l : sandboxLog()) {
      std::smatch m;
      if (std::regex_match(l, m, re)) out.push_back(m[1]);
    }
    return out;
  }

  // The result is true as soon as a response came, whatever its status; a test that cares about
  // the status must check it as well.
  httplib::Result admin(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", sb_->Port());
    c.set_read_timeout(5, 0);
    return c.Post(path.c_str(), body, "application/json");
  }

  // Returns an empty text when no response came, so a search in it simply fails.
  std::string show() {
    httplib::Client c("127.0.0.1", sb_->Port());
    auto r = c.Get("/admin/show");
    return r ? r->body : "";
  }

  std::unique_ptr<sandbox::Sandbox> sb_;
  // Mutable because the const readers lock it too.
  mutable std::mutex mu_;
  std::vector<std::string> sandboxLog_;
};

TEST_F(SandboxE2ETest, StartupLinesInOrderWithRequestIds) {
  AgentProcess p(BuildPath("tev-agent"), env());
  // The last expected line is awaited first; only then is the log long enough to compare.
  ASSERT_TRUE(p.WaitForLine("Listening for events. Press Ctrl+C to stop."));
  std::vector<std::string> want = {
      "No .env file found, using environment variables",
      "Testing connectivity to OpenAI API...",
      "\xE2\x9C\x93 Successfully connected to OpenAI API (max retries: 3, retry delay: 1s)",
      "Connecting to TEV server at " + sb_->URL() + "...",
      "Successfully authenticated with TEV server",
      "Connecting to MCP server...",
      "Connected to MCP server: tev-sandbox v0.1.0",
      "Discovered 3 TEV tools: [introspect query mutate]",
      "MCP manager initialized with 3 tools from 1 servers",
      "Discovered 3 MCP tools: [introspect query mutate]",
      "Agent initialized successfully.",
      "Event queues initialized with capacity: 100",
      "Subscribing to TEV resources...",
      "Available resources: [tev://events/taskCreated tev://events/taskUpdated tev://events/taskDeleted "
      "tev://events/messageAdded]",
      "  Subscribed to: tev://events/taskCreated",
      "  Subscribed to: tev://events/taskUpdated",
      "  Subscribed to: tev://events/taskDeleted",
      "  Subscribed to: tev://events/messageAdded",
      "Agent queue processor started",
      "",
      "Listening for events. Press Ctrl+C to stop.",
  };
  // Compares the whole log, so an extra, missing or moved line fails, and a change to any start-up
  // message must be made here too.
  EXPECT_EQ(p.Texts(), want);
  // The initialized notification carries no id and uses up no number, so tools/list gets 2 right
  // after initialize got 1. The four resources then take 4 to 7, one subscription each.
  std::vector<std::string> requests = {
      "initialize (id 1)",         "notifications/initialized",  "tools/list (id 2)",
      "resources/list (id 3)",     "resources/subscribe (id 4)", "resources/subscribe (id 5)",
      "resources/subscribe (id 6)", "resources/subscribe (id 7)",
  };
  EXPECT_EQ(mcpRequests(), requests);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(5s), 0);
}

// Follows one task all the way round: the admin request raises an event, the model asks for a
// mutate call, the note is stored and the model's final answer is logged.
TEST_F(SandboxE2ETest, TaskCreationLeadsToANoteAndAnAnswer) {
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_TRUE(p.WaitForLine("Listening for events."));
  auto r = admin("/admin/tasks", R"({"title":"Write release notes"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201);
  ASSERT_TRUE(p.WaitForLine("Agent response: ", 10s)) << ::testing::PrintToString(p.Texts());
  // Each text stops before the part that varies, such as the queue size or the rest of the note.
  for (const char* line : {"Received event from tev://events/taskCreated",
                           "Queued event in task queue: tev://events/taskCreated (queue size: ",
                           "Processing task event: tev://events/taskCreated", "Processing 1 tool call(s)",
                           "Calling tool: mutate with args: map[mutation:mutation { createNote(",
                           "Tool result: {\"data\":{\"createNote\":{\"id\":\"note-1\""}) {
    // The intake's line and the worker's come from two threads, in either order.
    EXPECT_TRUE(p.WaitForLine(line, 2s)) << line;
    // Counting after the wait shows that one task is handled once, not twice.
    EXPECT_EQ(p.Count(line), 1u) << line;
  }
  // The log shows only what the agent believes; this asks the sandbox whether the note was really
  // stored.
  EXPECT_NE(show().find("Event: task created - Write release notes"), std::string::npos) << show();
  p.Signal(SIGINT);
  EXPECT_EQ(p.WaitExit(5s), 0);
}

// Counterpart of the task test: messageAdded must be routed to the message queue and be processed
// by the message path.
TEST_F(SandboxE2ETest, MessagesGoToTheMessageQueue) {
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_TRUE(p.WaitForLine("Listening for events."));
  ASSERT_TRUE(admin("/admin/messages", R"({"content":"Can you look at the release?"})"));
  ASSERT_TRUE(p.WaitForLine("Processing message event: tev://events/messageAdded"));
  // Logged by the intake after the hand-over, so possibly after the worker's line.
  EXPECT_TRUE(p.WaitForLine("Queued event in message queue: tev://events/messageAdded (queue size: ", 2s));
  ASSERT_TRUE(p.WaitForLine("Agent response: ", 10s));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(5s), 0);
}

// A reload or user signal is said and set aside: the agent keeps answering.
TEST_F(SandboxE2ETest, HangupAndUserSignalsAreLoggedAndIgnored) {
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_TRUE(p.WaitForLine("Listening for events."));
  for (auto [sig, line] : {std::pair{SIGHUP, "Received SIGHUP: ignored"}, std::pair{SIGUSR1, "Received SIGUSR1: ignored"},
                           std::pair{SIGUSR2, "Received SIGUSR2: ignored"}}) {
    SCOPED_TRACE(line);
    // Waiting for the line before sending the next signal keeps each one separate and ties the
    // line to its signal.
    p.Signal(sig);
    ASSERT_TRUE(p.WaitForLine(line)) << ::testing::PrintToString(p.Texts());
  }
  // A second hang-up shows that the first did not use up the handling. It is sent only after the
  // first was logged, since equal signals that are still pending merge into one.
  p.Signal(SIGHUP);
  ASSERT_TRUE(testing::Eventually([&] { return p.Count("Received SIGHUP: ignored") == 2; }, 5s));
  ASSERT_TRUE(admin("/admin/tasks", R"({"title":"After the hangup"})"));
  ASSERT_TRUE(p.WaitForLine("Agent response: ", 10s)) << ::testing::PrintToString(p.Texts());
  // The agent must still do real work after the signals, not merely stay alive.
  EXPECT_NE(show().find("Event: task created - After the hangup"), std::string::npos) << show();
  EXPECT_EQ(p.Count("Received shutdown signal, stopping..."), 0u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(5s), 0);
  EXPECT_EQ(p.Count("Received shutdown signal, stopping..."), 1u);
}

// The sandbox's model answers by itself, so a fake one takes its place: its second reply is held
// back and keeps the agent in the middle of an event.
TEST_F(SandboxE2ETest, SigtermDuringAnEventExitsWithinTwoSeconds) {
  FakeChat chat;
  chat.Push(ChatReply::Text("pong"));
  chat.Push(ChatReply::Text("late").Held());
  auto e = env();
  e["OPENAI_BASE_URL"] = chat.BaseURL();
  AgentProcess p(BuildPath("tev-agent"), e);
  ASSERT_TRUE(p.WaitForLine("Listening for events."));
  ASSERT_TRUE(admin("/admin/tasks", R"({"title":"Hold on"})"));
  // The signal must not be sent before the model request is under way, or the test would only
  // measure an idle shutdown.
  ASSERT_TRUE(chat.WaitForHeld(1));
  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto status = p.WaitExit(5s);
  // Taken before the held reply is released, so the exit cannot be due to the answer arriving. The
  // wait of 5 s is longer than the limit, so a slow exit is still measured.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  chat.Release();
  EXPECT_EQ(status, 0);
}

TEST_F(SandboxE2ETest, DroppedStreamWithoutResumeBringsReconnectionAttempts) {
  auto e = env();
  // Resume is on unless it is turned off, so this test has to say so.
  e["TEV_MCP_RESUME"] = "0";
  AgentProcess p(BuildPath("tev-agent"), e);
  ASSERT_TRUE(p.WaitForLine("Listening for events."));
  ASSERT_TRUE(admin("/admin/drop-streams", "{}"));
  ASSERT_TRUE(p.WaitForLine("Notification channel closed, attempting to reconnect in 1s..."));
  // Two failures show that the agent keeps trying after the first one.
  ASSERT_TRUE(testing::Eventually(
      [&] { return p.Count("Reconnection failed: MCP reconnection requires agent restart. Retrying in 1s...") >= 2; },
      10s))
      << ::testing::PrintToString(p.Texts());
  p.Signal(SIGINT);
  EXPECT_EQ(p.WaitExit(5s), 0);

  // With resume turned off, exactly these lines follow the drop, round after round.
  const std::vector<std::string> cycle = {
      "Notification channel closed, attempting to reconnect in 1s...",
      "MCP reconnection requires agent restart - please restart the agent",
      "Reconnection failed: MCP reconnection requires agent restart. Retrying in 1s...",
  };
  // Read after the exit, so the log is complete and the stop line is in it.
  auto texts = p.Texts();
  auto listening = std::find(texts.begin(), texts.end(), "Listening for events. Press Ctrl+C to stop.");
  auto stopping = std::find(texts.begin(), texts.end(), "Received shutdown signal, stopping...");
  ASSERT_NE(listening, texts.end());
  ASSERT_NE(stopping, texts.end());
  // Leaves out both marker lines, so only what the drop caused remains.
  std::vector<std::string> between(listening + 1, stopping);
  // Two full rounds of three lines.
  ASSERT_GE(between.size(), 6u);
  for (size_t i = 0; i < between.size(); i++) EXPECT_EQ(between[i], cycle[i % 3]) << i;
}

// The processes the agent started, from its threads' child lists.
std::set<pid_t> childrenOf(pid_t pid) {
  // Linux lists children per thread, under the thread that started them, so the lists of all the
  // threads are merged.
  std::set<pid_t> out;
  std::error_code ec;
  // With the error code given, a process that is already gone yields an empty set and no
  // exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "children");
    pid_t child;
    while (f >> child) out.insert(child);
  }
  return out;
}

// With no setting at all: resume is the default.
TEST_F(SandboxE2ETest, ResumeAfterDroppedStreamsKeepsExternalServersAndNotesANewTask) {
  testing::ScratchDir scratch("tev-sbe2e");
  ASSERT_FALSE(scratch.Path().empty());
  std::string dir = scratch.Path();
  {
    std::ofstream f(dir + "/mcp.json");
    f << R"({"mcpServers":{"notes":{"command":")" << BuildPath("fake_mcp_server")
      << R"(","args":["--tools","lookup"]}}})";
  }
  auto e = env();
  e["MCP_CONFIG_PATH"] = dir + "/mcp.json";
  // Guards the point of the test: should env() ever set the variable, the default would no longer
  // be what is tested.
  ASSERT_EQ(e.count("TEV_MCP_RESUME"), 0u);
  {
    AgentProcess p(BuildPath("tev-agent"), e, dir);
    ASSERT_TRUE(p.WaitForLine("Listening for events."));
    std::set<pid_t> before = childrenOf(p.pid());
    // The single child is the "notes" server, the only one started by a command.
    ASSERT_EQ(before.size(), 1u);

    ASSERT_TRUE(admin("/admin/drop-streams", "{}"));
    ASSERT_TRUE(p.WaitForLine("MCP connection resumed: 3 tools, 4 resources", 10s)) << ::testing::PrintToString(p.Texts());
    // The same process id means the external server ran on through the resume and was not started
    // again.
    EXPECT_EQ(childrenOf(p.pid()), before);
    EXPECT_EQ(p.Count("Notification channel closed, attempting to reconnect in 1s..."), 1u);
    // Once at start-up and once after the resume: the new session has to subscribe anew.
    EXPECT_EQ(p.Count("  Subscribed to: tev://events/taskCreated"), 2u);
    // Three platform tools and one from "notes". The full list is logged a second time after the
    // resume, with the external tool still in it.
    EXPECT_EQ(p.Count("Discovered 4 MCP tools: [notes.lookup introspect query mutate]"), 2u);
    EXPECT_EQ(p.Count("Reconnection failed"), 0u);
    EXPECT_EQ(p.Count("requires agent restart"), 0u);

    // The log lines alone do not prove that events flow again, so a new task is sent over the
    // resumed stream.
    ASSERT_TRUE(admin("/admin/tasks", R"({"title":"After the gap"})"));
    ASSERT_TRUE(p.WaitForLine("Agent response: ", 10s)) << ::testing::PrintToString(p.Texts());
    EXPECT_NE(show().find("Event: task created - After the gap"), std::string::npos) << show();
    EXPECT_EQ(childrenOf(p.pid()), before);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(8s), 0);
  }
}

// The plain case with no dropped stream: the external server's tools join the platform's and the
// agent still answers events.
TEST_F(SandboxE2ETest, ExternalServerBesideThePlatform) {
  testing::ScratchDir scratch("tev-sbe2e");
  ASSERT_FALSE(scratch.Path().empty());
  std::string dir = scratch.Path();
  {
    std::ofstream f(dir + "/mcp.json");
    f << R"({"mcpServers":{"notes":{"command":")" << BuildPath("fake_mcp_server")
      << R"(","args":["--tools","lookup"]}}})";
  }
  auto e = env();
  e["MCP_CONFIG_PATH"] = dir + "/mcp.json";
  {
    AgentProcess p(BuildPath("tev-agent"), e, dir);
    ASSERT_TRUE(p.WaitForLine("Listening for events."));
    // The server's own line gives the tool as "lookup"; in the joined list it is "notes.lookup",
    // so equal names from two servers stay apart.
    EXPECT_EQ(p.Count("Added external MCP server 'notes' with 1 tools: [lookup]"), 1u);
    EXPECT_EQ(p.Count("Discovered 4 MCP tools: [notes.lookup introspect query mutate]"), 1u);
    ASSERT_TRUE(admin("/admin/tasks", R"({"title":"With helpers"})"));
    ASSERT_TRUE(p.WaitForLine("Agent response: ", 10s));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(8s), 0);
  }
}

}  // namespace
}  // namespace tev
