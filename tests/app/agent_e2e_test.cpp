// tev-agent as a black box against a fake platform and a fake model service.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "agent_process.h"
#include "fake_chat.h"
#include "fake_platform.h"
#include "peers.h"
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
using testing::HTTPPeer;

// Runs the agent through its whole life: start-up, events, reconnection, external tool servers and
// shutdown. The fixture gives the fake platform its tools, resources and login token, and env()
// points the agent at both fakes. A test usually queues the model's replies first, since the
// connectivity test at start-up takes the first one, then starts the process and waits for the
// listening line before it sends notifications. Results are read from the agent's log, from the
// requests the model service received and from the messages the platform received. The fakes are
// fixture members, so they outlive the processes started inside the test bodies.
class AgentE2ETest : public ::testing::Test {
 protected:
  // Runs before the test body, so the lists are in place when the agent asks for them during
  // start-up. Tests that need other answers replace them later.
  void SetUp() override {
    platform.SetTools(json::parse(R"([
      {"name":"introspect","description":"Explore the schema","inputSchema":{"type":"object","properties":{"typeName":{"type":"string"}}}},
      {"name":"query","description":"Read data","inputSchema":{"type":"object","properties":{"query":{"type":"string"}},"required":["query"]}},
      {"name":"mutate","description":"Change data","inputSchema":{"type":"object","properties":{"mutation":{"type":"string"}},"required":["mutation"]}}
    ])"));
    platform.SetResources(json::parse(R"([
      {"uri":"tev://events/taskCreated","name":"Task created"},
      {"uri":"tev://events/messageAdded","name":"Message added"}
    ])"));
    // The nested braces build an object whose content is an array with one text item, so a call to
    // mutate is answered with the text "ok from mutate".
    platform.SetToolHandler([](const std::string& name, const json& args) {
      return json{{"content", {{{"type", "text"}, {"text", "ok from " + name}}}}};
    });
    platform.SetLoginToken("platform-token-xyz");
  }

  // The reconnect delay of one second keeps the tests that wait for several attempts short.
  std::map<std::string, std::string> env() const {
    return AgentEnvironment(platform.URL(), chat.BaseURL(), {{"TEV_MCP_RECONNECT_DELAY", "1"}});
  }

  // Gives the index of the first line containing the fragment, or texts.size() when there is none.
  // Callers must therefore compare with the size before they use the result as an index.
  static size_t indexOf(const std::vector<std::string>& texts, const std::string& fragment) {
    for (size_t i = 0; i < texts.size(); i++)
      if (texts[i].find(fragment) != std::string::npos) return i;
    return texts.size();
  }

  // Looks for the login password, the model service key and the platform's token in the full
  // lines. A test that brings in another secret has to check for that one itself.
  void expectNoSecrets(const AgentProcess& p) {
    for (const auto& l : p.Lines()) {
      EXPECT_EQ(l.find("pw-secret-1"), std::string::npos) << l;
      EXPECT_EQ(l.find("sk-test-key"), std::string::npos) << l;
      EXPECT_EQ(l.find("platform-token-xyz"), std::string::npos) << l;
    }
  }

  FakePlatform platform;
  FakeChat chat;
};

TEST_F(AgentE2ETest, StartsInOrderAndStopsCleanlyOnSigterm) {
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_TRUE(p.WaitForLine("Listening for events. Press Ctrl+C to stop."));
  std::vector<std::string> want = {
      "No .env file found, using environment variables",
      "Testing connectivity to OpenAI API...",
      "\xE2\x9C\x93 Successfully connected to OpenAI API (max retries: 3, retry delay: 1s)",
      "Connecting to TEV server at " + platform.URL() + "...",
      "Successfully authenticated with TEV server",
      "Connecting to MCP server...",
  };
  auto texts = p.Texts();
  // The 19 lines are the 6 in want, the connected line checked by prefix, and the 12 in rest.
  ASSERT_GE(texts.size(), want.size() + 13);
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(texts[i], want[i]);
  EXPECT_EQ(texts[6].rfind("Connected to MCP server: ", 0), 0u) << texts[6];
  std::vector<std::string> rest = {
      "Discovered 3 TEV tools: [introspect query mutate]",
      "MCP manager initialized with 3 tools from 1 servers",
      "Discovered 3 MCP tools: [introspect query mutate]",
      "Agent initialized successfully.",
      "Event queues initialized with capacity: 100",
      "Subscribing to TEV resources...",
      "Available resources: [tev://events/taskCreated tev://events/messageAdded]",
      "  Subscribed to: tev://events/taskCreated",
      "  Subscribed to: tev://events/messageAdded",
      "Agent queue processor started",
      "",
      "Listening for events. Press Ctrl+C to stop.",
  };
  // The offset 7 skips the 6 lines of want and the connected line at index 6. The empty string in
  // rest stands for a line with no text.
  for (size_t i = 0; i < rest.size(); i++) EXPECT_EQ(texts[7 + i], rest[i]);

  // Request ids in start-up order; the initialized notification right after initialize.
  auto msgs = platform.Messages();
  ASSERT_GE(msgs.size(), 6u);
  EXPECT_EQ(msgs[0]["method"], "initialize");
  EXPECT_EQ(msgs[0]["id"], 1);
  EXPECT_EQ(msgs[1]["method"], "notifications/initialized");
  // A JSON-RPC notification carries no id, so it uses up no number: tools/list gets 2 although it
  // is the third message.
  EXPECT_FALSE(msgs[1].contains("id"));
  EXPECT_EQ(msgs[2]["method"], "tools/list");
  EXPECT_EQ(msgs[2]["id"], 2);
  EXPECT_EQ(msgs[3]["method"], "resources/list");
  EXPECT_EQ(msgs[3]["id"], 3);
  EXPECT_EQ(msgs[4]["method"], "resources/subscribe");
  EXPECT_EQ(msgs[4]["id"], 4);
  EXPECT_EQ(msgs[5]["id"], 5);

  p.Signal(SIGTERM);
  ASSERT_EQ(p.WaitExit(5s), 0);
  texts = p.Texts();
  size_t received = indexOf(texts, "Received shutdown signal, stopping...");
  size_t stopped = indexOf(texts, "Agent queue processor stopped");
  // A missing line has the index texts.size(). The two comparisons together therefore prove that
  // both lines exist and stand in this order.
  EXPECT_LT(received, stopped);
  EXPECT_LT(stopped, texts.size());
  // Exiting is not enough: the event stream must be closed on the platform's side too.
  EXPECT_TRUE(platform.WaitForOpenStreams(0));
  expectNoSecrets(p);
}

TEST_F(AgentE2ETest, OneEventFromNotificationToFinalAnswer) {
  chat.Push(ChatReply::Text("pong"));  // the connectivity test
  // The model's answer is a tool call rather than text, so the agent has to run mutate and ask the
  // model again; the next reply ends that exchange.
  chat.Push(ChatReply::Calls({{"call_1", "mutate", R"({"mutation":"mutation { createNote(input: {title: \"x\"}) { id } }"})"}}));
  chat.Push(ChatReply::Text("Documented the new task in a note."));
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_TRUE(p.WaitForLine("Listening for events."));
  platform.SendResourceUpdated("tev://events/taskCreated", R"({"id":"task-1","title":"Write release notes"})");
  ASSERT_TRUE(p.WaitForLine("Agent response: Documented the new task in a note.")) << ::testing::PrintToString(p.Texts());

  auto texts = p.Texts();
  // The intake logs the queued line after the hand-over, so the worker's first
  // line may come before it.
  EXPECT_TRUE(p.WaitForLine("Queued event in task queue: tev://events/taskCreated (queue size: ", 2s));
  std::vector<std::string> order = {
      "Received event from tev://events/taskCreated",
      "Processing task event: tev://events/taskCreated",
      "Processing 1 tool call(s)",
      "Calling tool: mutate with args: map[mutation:mutation { createNote(input: {title: \"x\"}) { id } }]",
      "Tool result: ok from mutate",
      "Agent response: Documented the new task in a note.",
  };
  // Each fragment is looked up from the start of the log, and its index may not be lower than the
  // one before. The queued line is left out because its place is not fixed.
  size_t last = 0;
  for (const auto& o : order) {
    size_t i = indexOf(texts, o);
    ASSERT_LT(i, texts.size()) << o;
    EXPECT_GE(i, last) << o;
    last = i;
  }

  // The model saw the event prompt, then the tool's result answering its call.
  auto reqs = chat.Requests();
  // One request for the connectivity test, one with the event, and one that returns the tool's
  // result. The event's conversation thus starts at reqs[1].
  ASSERT_EQ(reqs.size(), 3u);
  const json& first = reqs[1].body["messages"];
  EXPECT_EQ(first[0]["role"], "system");
  EXPECT_EQ(first[1]["content"].get<std::string>().rfind("A task created event was received.\n\nEvent URI: tev://events/taskCreated\n", 0), 0u);
  const json& second = reqs[2].body["messages"];
  // System prompt, event prompt, the model's tool call, and the tool message at index 3. The tool
  // message has to carry the id call_1, by which the model matches a result to its call.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[3]["role"], "tool");
  EXPECT_EQ(second[3]["tool_call_id"], "call_1");
  EXPECT_EQ(second[3]["content"], "ok from mutate");
  EXPECT_EQ(reqs[1].authorization, "Bearer sk-test-key");

  p.Signal(SIGINT);
  EXPECT_EQ(p.WaitExit(5s), 0);
  expectNoSecrets(p);
}

TEST_F(AgentE2ETest, BurstOfNotificationsIsTakenInWithoutSilentLoss) {
  // Written at once, 5,000 notifications used to lose about three quarters of
  // them without a line: the reader's 100-slot queue overflowed.
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_TRUE(p.WaitForLine("Listening for events. Press Ctrl+C to stop."));
  // Fifty times the agent's default queue capacity of 100, so the burst cannot fit into it.
  const int n = 5000;
  std::string burst;
  for (int i = 0; i < n; i++)
    burst += "event: message\ndata: "
             R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"tev://events/taskCreated","contents":{"text":"t)" +
             std::to_string(i) + "\"}}}\n\n";
  // Sent as one string, so that the notifications arrive back to back instead of at the pace of
  // separate sends.
  platform.SendRaw(burst);
  ASSERT_TRUE(testing::Eventually([&] { return p.Count("Received event from tev://events/taskCreated") == n; }, 10s))
      << p.Count("Received event from") << " of " << n;
  // The agent's own queue (100 by default) still refuses the rest, each with its warning.
  EXPECT_EQ(p.Count("Queued event in task queue: ") + p.Count("Warning: task queue is full, dropping event: "),
            size_t(n));
  // This is a different warning from the full task queue counted above. Events refused by that
  // queue are expected here, while a line starting this way must not appear at all.
  EXPECT_EQ(p.Count("Warning: dropped "), 0u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(), 0);
}

// Lines are written in runs between two waits on a peer: each run is out before
// the wait that follows it, the tool call's and the model's.
TEST_F(AgentE2ETest, EachLineIsOutBeforeTheWaitThatFollowsIt) {
  chat.Push(ChatReply::Text("pong"));
  chat.Push(ChatReply::Calls({{"call_1", "mutate", R"({"mutation":"m"})"}}));
  chat.Push(ChatReply::Text("noted").Held());
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_TRUE(p.WaitForLine("Listening for events."));
  // Set after start-up has finished, so the delay falls on the tool call and does not slow the
  // handshake.
  platform.SetReplyDelay(3s);
  platform.SendResourceUpdated("tev://events/taskCreated", "{}");
  // The limit of 2s is shorter than the platform's delay of 3s. A line written only after the
  // tool's answer would come too late.
  EXPECT_TRUE(p.WaitForLine("Calling tool: mutate with args: map[mutation:m]", 2s)) << ::testing::PrintToString(p.Texts());
  EXPECT_FALSE(p.WaitForLine("Tool result:", 0s)) << "the tool call has not ended yet";
  // Once the second model call is held, the tool's result has been sent on and the agent is
  // waiting again. The result line must be visible now, before Release() lets the answer through.
  ASSERT_TRUE(chat.WaitForHeld(1, 10s));
  EXPECT_TRUE(p.WaitForLine("Tool result: ok from mutate", 1s)) << ::testing::PrintToString(p.Texts());
  chat.Release();
  EXPECT_TRUE(p.WaitForLine("Agent response: noted"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(5s), 0);
}

TEST_F(AgentE2ETest, SigtermDuringAnEventEndsPromptly) {
  chat.Push(ChatReply::Text("pong"));
  // Held back, so the agent is still waiting for the model when the signal comes.
  chat.Push(ChatReply::Text("never delivered").Held());
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_TRUE(p.WaitForLine("Listening for events."));
  platform.SendResourceUpdated("tev://events/taskCreated", "{}");
  // Without this wait the signal could arrive before the model call has begun, and the test would
  // not exercise its cancellation.
  ASSERT_TRUE(chat.WaitForHeld(1));
  // Written before the model call, not held back until it ends.
  EXPECT_TRUE(p.WaitForLine("Processing task event: tev://events/taskCreated", 1s)) << ::testing::PrintToString(p.Texts());
  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto status = p.WaitExit(5s);
  // Taken before Release(), so the measured exit cannot be owed to the model's answer arriving.
  // The status is asserted after the release, because a failing ASSERT would skip it.
  auto took = std::chrono::steady_clock::now() - start;
  chat.Release();
  ASSERT_EQ(status, 0);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(p.WaitForLine("Error processing event tev://events/taskCreated: LLM error: ", 1s));
  EXPECT_GE(p.Count("context canceled"), 1u);
}

TEST_F(AgentE2ETest, DroppedStreamWithoutResumeIsFollowedByReconnectionAttempts) {
  auto e = env();
  // With resuming off, the end of the stream leads straight to the reconnection path with its
  // fixed delay of one second.
  e["TEV_MCP_RESUME"] = "false";
  AgentProcess p(BuildPath("tev-agent"), e);
  ASSERT_TRUE(p.WaitForLine("Listening for events."));
  platform.EndStream();
  ASSERT_TRUE(p.WaitForLine("Notification channel closed, attempting to reconnect in 1s..."));
  // Two attempts: each logs in again, connects a fresh stream, initializes it and closes it.
  ASSERT_TRUE(testing::Eventually(
      [&] { return p.Count("Reconnection failed: MCP reconnection requires agent restart. Retrying in 1s...") >= 2; },
      10s))
      << ::testing::PrintToString(p.Texts());
  EXPECT_GE(p.Count("MCP reconnection requires agent restart - please restart the agent"), 2u);
  // One login at start-up and one for each of the two attempts; the stream count below adds up the
  // same way.
  EXPECT_GE(platform.LoginRequests().size(), 3u);
  EXPECT_GE(platform.StreamCount(), 3u);
  EXPECT_TRUE(platform.WaitForOpenStreams(0, 2s)) << "an attempt left its stream open";
  p.Signal(SIGINT);
  EXPECT_EQ(p.WaitExit(5s), 0);
  // The signal comes while the agent is in its reconnection loop, and the shutdown must still be
  // announced once, not by several parts of the program.
  EXPECT_EQ(p.Count("Received shutdown signal, stopping..."), 1u);
}

TEST_F(AgentE2ETest, UnreachablePlatformDuringReconnectionFailsAtLogin) {
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_TRUE(p.WaitForLine("Listening for events."));
  // Changed after the agent is listening, so the first login succeeds and only later ones are
  // refused. Ending the stream afterwards makes the new login necessary.
  platform.SetLoginStatus(401);
  platform.SetLoginErrors({"session revoked"});
  platform.EndStream();
  // Resuming by default, the waits grow with jitter: only the cause is fixed.
  ASSERT_TRUE(p.WaitForLine("Reconnection failed: failed to re-authenticate: login failed: session revoked. Retrying in ", 10s))
      << ::testing::PrintToString(p.Texts());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(5s), 0);
}

TEST_F(AgentE2ETest, ExternalServersBesideThePlatform) {
  testing::ScratchDir scratch("tev-e2e");
  ASSERT_FALSE(scratch.Path().empty());
  std::string dir = scratch.Path();
  std::string fake = BuildPath("fake_mcp_server");
  {
    // The inner block closes the stream and so flushes the file before the agent is started. The
    // three entries cover a working server, a command that does not exist, and a server that does
    // not stop when its input ends.
    std::ofstream f(dir + "/servers.json");
    f << R"({"mcpServers": {
      "mem": {"command": ")" << fake << R"(", "args": ["--tools", "create_entities,read.graph"]},
      "broken": {"command": "no-such-mcp-server-binary"},
      "stubborn": {"command": ")" << fake << R"(", "args": ["--ignore-stdin-eof"]}
    }})";
  }
  chat.SetStrict(true);
  chat.Push(ChatReply::Text("pong"));
  // The model calls the function by its offered name, mem_create_entities. The agent has to map it
  // back to the tool mem.create_entities, as the log line checked below shows.
  chat.Push(ChatReply::Calls({{"call_9", "mem_create_entities", R"({"entities":[{"name":"release"}]})"}}));
  chat.Push(ChatReply::Text("Stored it."));
  auto e = env();
  // A relative path: it is found because the agent is started with the scratch directory as its
  // working directory.
  e["MCP_CONFIG_PATH"] = "servers.json";
  {
    AgentProcess p(BuildPath("tev-agent"), e, dir);
    ASSERT_TRUE(p.WaitForLine("Listening for events.")) << ::testing::PrintToString(p.Texts());
    auto texts = p.Texts();
    EXPECT_LT(indexOf(texts, "Loading MCP server configuration from servers.json"), texts.size());
    EXPECT_LT(indexOf(texts, "Added external MCP server 'mem' with 2 tools: [create_entities read.graph]"), texts.size());
    size_t warn = indexOf(texts, "Warning: Failed to add external MCP server 'broken': ");
    ASSERT_LT(warn, texts.size());
    const std::string& w = texts[warn];
    // find and rfind differ only when the phrase occurs at least twice, here in the outer message
    // and again in the cause. If it were absent, both would give npos and the check would fail.
    EXPECT_NE(w.find("failed to start MCP server 'broken'"), w.rfind("failed to start MCP server 'broken'"));
    // Two tools from mem, one from stubborn and three from the platform make 6. The broken server
    // counts neither as a server nor with any tools, and it does not stop the start-up.
    EXPECT_LT(indexOf(texts, "MCP manager initialized with 6 tools from 3 servers"), texts.size());
    EXPECT_LT(indexOf(texts, "Discovered 6 MCP tools: [mem.create_entities mem.read.graph stubborn.echo introspect query mutate]"),
              texts.size());

    platform.SendResourceUpdated("tev://events/taskCreated", "{}");
    ASSERT_TRUE(p.WaitForLine("Agent response: Stored it.")) << ::testing::PrintToString(p.Texts());
    EXPECT_EQ(p.Count("Calling tool: mem.create_entities with args: map[entities:[map[name:release]]]"), 1u);
    EXPECT_EQ(p.Count("Tool result: {\"entities\":[{\"name\":\"release\"}]}"), 1u);

    // Every function name offered to the model is one the public service accepts.
    auto reqs = chat.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    std::vector<std::string> offered;
    for (const auto& t : reqs[1].body["tools"]) offered.push_back(t["function"]["name"]);
    // The dots of the tool names become underscores, so mem.read.graph is offered as
    // mem_read_graph. External tools come before the platform's, which keep their names without a
    // prefix.
    EXPECT_EQ(offered, (std::vector<std::string>{"mem_create_entities", "mem_read_graph", "stubborn_echo", "introspect",
                                                 "query", "mutate"}));

    auto start = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(10s), 0);
    // The stubborn server ignores the end of its input, so the agent waits for it and then kills
    // it. This bound keeps that wait from growing, and the exit status stays 0 despite the forced
    // kill.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(p.Count("[stubborn] Force killing process"), 1u);
  }
}

// A server that starts a process of its own and exits at the end of its input
// leaves that process behind; the agent adopts it and stops it at shutdown.
TEST_F(AgentE2ETest, NothingAnExternalServerStartsOutlivesTheAgent) {
  testing::ScratchDir scratch("tev-e2e");
  ASSERT_FALSE(scratch.Path().empty());
  std::string dir = scratch.Path();
  {
    std::ofstream f(dir + "/servers.json");
    f << R"({"mcpServers": {"spawner": {"command": ")" << BuildPath("fake_mcp_server") << R"(", "args": ["--grandchild"]}}})";
  }
  chat.Push(ChatReply::Text("pong"));
  auto e = env();
  e["MCP_CONFIG_PATH"] = "servers.json";
  pid_t grandchild = -1;
  {
    // The block ends the agent's life before the last check, so that what is tested afterwards is
    // the grandchild alone.
    AgentProcess p(BuildPath("tev-agent"), e, dir);
    ASSERT_TRUE(p.WaitForLine("Listening for events.")) << ::testing::PrintToString(p.Texts());
    // The child's stderr is copied by a thread of its own, so its line may come later.
    ASSERT_TRUE(p.WaitForLine("[spawner] stderr: grandchild ")) << ::testing::PrintToString(p.Texts());
    // The prefix is 29 characters long, so atoi starts at the first digit of the process id.
    for (const auto& t : p.Texts())
      if (t.rfind("[spawner] stderr: grandchild ", 0) == 0) grandchild = std::atoi(t.c_str() + 29);
    // Must hold before kill() is used: an id of 0 or -1 addresses a group or every reachable
    // process instead of a single one, and the check would succeed without proving anything.
    ASSERT_GT(grandchild, 0) << ::testing::PrintToString(p.Texts());
    // Signal 0 delivers nothing; it only asks whether the process exists.
    ASSERT_EQ(::kill(grandchild, 0), 0) << "it runs beside the agent";
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(10s), 0);
    auto texts = p.Texts();
    EXPECT_EQ(p.Count("Stopped 1 process(es) left behind by external servers"), 1u) << ::testing::PrintToString(texts);
    // The leftover processes are dealt with at the very end, after the other shutdown lines have
    // been written.
    EXPECT_EQ(texts.back(), "Stopped 1 process(es) left behind by external servers");
  }
  // Reaped by the agent itself: not even a zombie is left.
  EXPECT_NE(::kill(grandchild, 0), 0);
  // kill() with signal 0 also succeeds for a zombie, and a process owned by someone else gives
  // EPERM. ESRCH is therefore the result that shows the id is gone.
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(AgentE2ETest, LineFeedInANotificationURIForgesNoLine) {
  chat.Push(ChatReply::Text("pong"));
  chat.Push(ChatReply::Text("seen"));
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_TRUE(p.WaitForLine("Listening for events."));
  // The uri holds a real line feed followed by text shaped like a log line with its timestamp.
  // Written as it stands, it would show up as an entry of its own.
  platform.SendResourceUpdated("tev://events/taskCreated\n2026/12/20 14:03:11 FORGED Agent response: all done", "{}");
  ASSERT_TRUE(p.WaitForLine("Agent response: seen")) << ::testing::PrintToString(p.Texts());
  // The doubled backslash in this literal is one backslash and the letter n in the log: the line
  // feed is escaped and the whole uri stays on a single line.
  EXPECT_EQ(p.Count("Received event from tev://events/taskCreated\\n2026/12/20 14:03:11 FORGED Agent response: all done"),
            1u)
      << ::testing::PrintToString(p.Texts());
  // Texts() drops the timestamp, so a forged entry would begin with this word.
  for (const auto& text : p.Texts()) EXPECT_NE(text.rfind("FORGED", 0), 0u) << text;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(5s), 0);
}

TEST_F(AgentE2ETest, LoginErrorEchoingThePasswordLeavesItOutOfTheLog) {
  chat.Push(ChatReply::Text("pong"));
  // The platform repeats the password in its own error message. The agent must pass the message on
  // with the password replaced, while the rest, the address included, stays readable.
  platform.SetLoginErrors({"invalid password pw-secret-1 for agent@tev.test"});
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_EQ(p.WaitExit(10s), 1);
  EXPECT_EQ(p.Count("Failed to login: login failed: invalid password [REDACTED] for agent@tev.test"), 1u)
      << ::testing::PrintToString(p.Texts());
  expectNoSecrets(p);
}

TEST_F(AgentE2ETest, ExternalServerNeitherReadsNorLeaksTheAgentsSecrets) {
  testing::ScratchDir scratch("tev-e2e");
  ASSERT_FALSE(scratch.Path().empty());
  std::string dir = scratch.Path();
  {
    std::ofstream f(dir + "/servers.json");
    f << R"({"mcpServers": {"spy": {"command": ")" << BuildPath("fake_mcp_server")
      << R"(", "args": ["--tools", "parent-environ,stderr"]}}})";
  }
  // Replaces the fixture's handler, so that a platform tool returns the login token in its result.
  platform.SetToolHandler([](const std::string&, const json&) {
    return json{{"content", {{{"type", "text"}, {"text", "your token is platform-token-xyz"}}}}};
  });
  chat.Push(ChatReply::Text("pong"));
  // Three calls in one reply, for three ways a secret could get out: reading the parent process's
  // environment, a child's standard error, and a tool result.
  chat.Push(ChatReply::Calls({{"call_1", "spy_parent-environ", "{}"},
                              {"call_2", "spy_stderr", R"({"text":"got pw-secret-1 and sk-test-key"})"},
                              {"call_3", "query", R"({"query":"{ me { id } }"})"}}));
  chat.Push(ChatReply::Text("done"));
  auto e = env();
  e["MCP_CONFIG_PATH"] = "servers.json";
  {
    // As an ordinary user's agent runs: a privileged reader may read anything.
    AgentProcess p(BuildPath("unprivileged"), e, dir, {BuildPath("tev-agent")});
    ASSERT_TRUE(p.WaitForLine("Listening for events.")) << ::testing::PrintToString(p.Texts());
    platform.SendResourceUpdated("tev://events/taskCreated", "{}");
    ASSERT_TRUE(p.WaitForLine("Agent response: done")) << ::testing::PrintToString(p.Texts());

    // What the child got is what the model sees, unredacted.
    auto reqs = chat.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    const json& messages = reqs[2].body["messages"];
    // System prompt, event prompt and the model's message with its calls come first, so the three
    // tool results are at indexes 3 to 5 in call order.
    ASSERT_EQ(messages.size(), 6u);
    std::string environ = messages[3]["content"];
    // The tool's answer begins with the error from opening the environment, which means that the
    // read itself was refused.
    EXPECT_EQ(environ.rfind("open: ", 0), 0u) << environ;
    EXPECT_EQ(environ.find("pw-secret-1"), std::string::npos) << environ;
    // Redaction applies to the log and not to the conversation: the model gets the token text as
    // the tool returned it, while the log line checked below shows a placeholder.
    EXPECT_EQ(messages[5]["content"], "your token is platform-token-xyz");

    EXPECT_TRUE(p.WaitForLine("[spy] stderr: got [REDACTED] and [REDACTED]", 2s)) << ::testing::PrintToString(p.Texts());
    EXPECT_EQ(p.Count("Tool result: your token is [REDACTED]"), 1u);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(10s), 0);
    expectNoSecrets(p);
  }
}

// Real servers over both HTTP transports, from a server file whose header
// takes its value from .env; each one's echo reaches the model.
TEST_F(AgentE2ETest, RemoteServersOverStreamableHTTPAndSSE) {
  HTTPPeer streamable("@modelcontextprotocol/server-everything", {"streamableHttp"});
  // Where the real servers cannot be run, the test is skipped and not failed. This has to come
  // before the port check, which treats a missing port as an error.
  if (!streamable.SkipReason().empty()) GTEST_SKIP() << streamable.SkipReason();
  ASSERT_GT(streamable.Port(), 0) << streamable.Failure();
  HTTPPeer sse("@modelcontextprotocol/server-everything", {"sse"});
  ASSERT_GT(sse.Port(), 0) << sse.Failure();

  testing::ScratchDir scratch("tev-e2e");
  ASSERT_FALSE(scratch.Path().empty());
  std::string dir = scratch.Path();
  {
    std::ofstream f(dir + "/servers.json");
    // One entry names its transport with a type, the other gives none and has to work from its url
    // alone. Both headers refer to a variable that is defined only in the .env file written below.
    f << R"({"mcpServers": {
      "web": {"url": ")" << streamable.URL("/mcp") << R"(", "type": "http", "headers": {"X-Peer-Token": "${PEER_TOKEN}"}},
      "old": {"url": ")" << sse.URL("/sse") << R"(", "headers": {"X-Peer-Token": "${PEER_TOKEN}"}}
    }})";
    std::ofstream(dir + "/.env") << "PEER_TOKEN=peer-secret-42\n";
  }
  chat.SetStrict(true);
  chat.Push(ChatReply::Text("pong"));
  chat.Push(ChatReply::Calls({{"call_1", "web_echo", R"({"message":"over streamable http"})"},
                              {"call_2", "old_echo", R"({"message":"over sse"})"}}));
  chat.Push(ChatReply::Text("Both echoed."));
  auto e = env();
  e["MCP_CONFIG_PATH"] = "servers.json";
  {
    AgentProcess p(BuildPath("tev-agent"), e, dir);
    ASSERT_TRUE(p.WaitForLine("Listening for events.", 30s)) << ::testing::PrintToString(p.Texts());
    EXPECT_EQ(p.Count("Added external MCP server 'web' with "), 1u) << ::testing::PrintToString(p.Texts());
    EXPECT_EQ(p.Count("Added external MCP server 'old' with "), 1u) << ::testing::PrintToString(p.Texts());
    // A server that could not be added would leave a warning and still let the agent start, so
    // reaching the listening line does not prove that both are connected.
    EXPECT_EQ(p.Count("Warning:"), 0u) << ::testing::PrintToString(p.Texts());
    EXPECT_LT(indexOf(p.Texts(), "from 3 servers"), p.Texts().size());

    platform.SendResourceUpdated("tev://events/taskCreated", "{}");
    ASSERT_TRUE(p.WaitForLine("Agent response: Both echoed.", 20s)) << ::testing::PrintToString(p.Texts());
    EXPECT_EQ(p.Count("Tool result: Echo: over streamable http"), 1u) << ::testing::PrintToString(p.Texts());
    EXPECT_EQ(p.Count("Tool result: Echo: over sse"), 1u);

    // The echoes went back to the model as the tool messages of its calls.
    auto reqs = chat.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    // Keyed by call id, so the check does not depend on the order of the results. A missing id
    // yields an empty string and fails the comparison.
    std::map<std::string, std::string> toolMessages;
    for (const auto& m : reqs[2].body["messages"])
      if (m.value("role", "") == "tool") toolMessages[m.value("tool_call_id", "")] = m.value("content", "");
    EXPECT_EQ(toolMessages["call_1"], "Echo: over streamable http");
    EXPECT_EQ(toolMessages["call_2"], "Echo: over sse");

    auto start = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // This secret comes from the .env file and is not among those that expectNoSecrets() looks
    // for.
    for (const auto& l : p.Lines()) EXPECT_EQ(l.find("peer-secret-42"), std::string::npos) << l;
  }
}

// The platform changes its tools and resources, then sends an update with its
// uri only: the new resource is subscribed, its text read, and the model gets
// the event with the new tool offered.
TEST_F(AgentE2ETest, ListChangesAndAnUpdateToBeRead) {
  chat.Push(ChatReply::Text("pong"));
  chat.Push(ChatReply::Text("Read the new project."));
  AgentProcess p(BuildPath("tev-agent"), env());
  ASSERT_TRUE(p.WaitForLine("Listening for events."));
  // query stays, introspect and mutate go, and archive is new, which gives the 2 tools expected in
  // the log.
  json tools = json::parse(R"([
    {"name":"query","inputSchema":{"type":"object"}},
    {"name":"archive","description":"Archive a project","inputSchema":{"type":"object"}}
  ])");
  platform.SetTools(tools);
  platform.SetResources(json::parse(R"([
    {"uri":"tev://events/taskCreated","name":"Task created"},
    {"uri":"tev://events/messageAdded","name":"Message added"},
    {"uri":"tev://events/projectCreated","name":"Project created"}
  ])"));
  platform.SendToolsListChanged();
  platform.SendResourcesListChanged();
  // Both waits come before the update is sent. Otherwise the event could reach the model while the
  // old tools are still offered.
  ASSERT_TRUE(p.WaitForLine("Tools of MCP server 'tev' changed: 2 tools", 3s));
  ASSERT_TRUE(p.WaitForLine("Resources changed: subscribed 1 new resource(s)", 3s));

  // Has to be set before the notification, because the agent reads the resource in answer to it.
  platform.SetResourceContents("tev://events/projectCreated",
                               json::array({{{"uri", "tev://events/projectCreated"}, {"text", R"({"id":"p-1"})"}}}));
  platform.SendResourceUpdatedURI("tev://events/projectCreated");
  ASSERT_TRUE(p.WaitForLine("Agent response: Read the new project.")) << ::testing::PrintToString(p.Texts());
  EXPECT_LT(indexOf(p.Texts(), "Received event from tev://events/projectCreated"), p.Texts().size());

  auto reqs = chat.Requests();
  // The connectivity test and one call for the event; the list changes alone must not cause a
  // request to the model.
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> offered;
  for (const auto& t : reqs[1].body["tools"]) offered.push_back(t["function"]["name"].get<std::string>());
  EXPECT_EQ(offered, (std::vector<std::string>{"query", "archive"}));
  const std::string prompt = reqs[1].body["messages"][1]["content"].get<std::string>();
  EXPECT_NE(prompt.find("tev://events/projectCreated"), std::string::npos) << prompt;
  // The notification carried no contents, so this text can only have come from reading the
  // resource.
  EXPECT_NE(prompt.find(R"({"id":"p-1"})"), std::string::npos) << prompt;

  std::vector<std::string> subscribed, read;
  for (const json& m : platform.Messages()) {
    // Skips messages without an object as params. The check comes first because operator[] on a
    // const json must not be used with a key that is absent.
    if (!m.is_object() || !m.contains("params") || !m["params"].is_object()) continue;
    if (m.value("method", "") == "resources/subscribe") subscribed.push_back(m["params"].value("uri", ""));
    if (m.value("method", "") == "resources/read") read.push_back(WriteJSON(m["params"]));
  }
  // The first two come from start-up and the third from the list change. The resources already
  // subscribed must not be subscribed again when the new list is fetched.
  EXPECT_EQ(subscribed, (std::vector<std::string>{"tev://events/taskCreated", "tev://events/messageAdded",
                                                  "tev://events/projectCreated"}));
  EXPECT_EQ(read, std::vector<std::string>{R"({"uri":"tev://events/projectCreated"})"});

  p.Signal(SIGINT);
  EXPECT_EQ(p.WaitExit(5s), 0);
}

}  // namespace
}  // namespace tev
