/*
 * Runs a platform session and its reconnection steps against fake servers in the same process. One
 * group of tests makes single attempts through probeReconnection and resumeMCP; another brings a
 * session up in the order login, connect, initialize, router, subscribe, then runs Listen on its
 * own thread; the last stops at start-up. What the fake platform sends on its stream comes back as
 * recorded events and captured log lines, and the requests the fake received show what the session
 * asked for. Events cross from the loop's thread to the test's under a mutex, so tests wait for a
 * condition before they compare.
 */
#include "platform/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "fake_platform.h"
#include "fake_tool_client.h"
#include "base/memory.h"
#include "base/json.h"
#include "mcp/sse_transport.h"
#include "mcp/router.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::FakePlatform;
using testing::FakeServer;
using testing::FakeToolClient;
using testing::LogCapture;
using testing::MakeTool;

// Single attempts against a fake platform, with no session and no loop. The router is built
// without a client, so a test can tell whether a failed attempt has put one in.
class ReconnectTest : public ::testing::Test {
 protected:
  PlatformAccount config(const std::string& url) { return {url, "agent@tev.test", "pw"}; }
  // A handler that answers every request but one method's with the defaults'.
  testing::FakePlatform::Handler failing(const std::string& failed) {
    // The method name is captured by value because the handler is called long after this function
    // has returned.
    return [failed](const std::string& method, const json& params, const json& id) -> std::optional<json> {
      // A JSON-RPC message without an id is a notification and must get no answer, which the empty
      // optional stands for.
      if (id.is_null()) return std::nullopt;
      // Checked before the ordinary answers, so that failing("initialize") or
      // failing("tools/list") wins over the success given for the same method below.
      if (method == failed) return testing::FakePlatform::ErrorFor(id, -32000, "not today");
      if (method == "initialize")
        return testing::FakePlatform::ResultFor(id, {{"protocolVersion", "2024-11-05"},
                                                     {"serverInfo", {{"name", "T"}, {"version", "1"}}}});
      if (method == "tools/list") return testing::FakePlatform::ResultFor(id, {{"tools", json::array()}});
      if (method == "resources/list") return testing::FakePlatform::ResultFor(id, {{"resources", json::array()}});
      return testing::FakePlatform::ResultFor(id, json::object());
    };
  }
  testing::FakePlatform platform;
  ToolRouter manager{nullptr};
};

// Nothing is made to fail here: login and stream both work, and the probe still ends in an error
// that asks for a restart. One login and one stream show that the attempt really went through the
// steps.
TEST_F(ReconnectTest, EveryAttemptEndsInAnErrorAndLeavesNoStreamOpen) {
  LogCapture log;
  Status st = probeReconnection(config(platform.URL()), manager);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "MCP reconnection requires agent restart");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"MCP reconnection requires agent restart - please restart the agent"});
  EXPECT_EQ(platform.LoginRequests().size(), 1u);
  EXPECT_EQ(platform.StreamCount(), 1u);
  // The server may notice the closed connection a little after the call has returned, so the count
  // is waited for instead of read at once.
  EXPECT_TRUE(platform.WaitForOpenStreams(0));
}

// Each part repairs the step broken before it and breaks the next one, so the attempt gets one
// step further each time: login, then stream, then initialize. The prefix of the message tells
// which step it was.
TEST_F(ReconnectTest, StepsThatFailNameTheirStep) {
  platform.SetLoginStatus(401);
  platform.SetLoginErrors({"bad password"});
  Status st = probeReconnection(config(platform.URL()), manager);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to re-authenticate: login failed: bad password");

  platform.SetLoginStatus(200);
  platform.SetLoginErrors({});
  platform.SetStreamStatus(503);
  st = probeReconnection(config(platform.URL()), manager);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to reconnect to MCP: SSE connection failed with status: 503");

  platform.SetStreamStatus(200);
  // Login and stream work again by now, so the error given to initialize is the first one the
  // attempt meets.
  platform.SetHandler([](const std::string& method, const json&, const json& id) -> std::optional<json> {
    if (method == "initialize") return testing::FakePlatform::ErrorFor(id, -32000, "not today");
    return std::nullopt;
  });
  st = probeReconnection(config(platform.URL()), manager);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to initialize MCP on reconnect: RPC error -32000: not today");
  EXPECT_TRUE(platform.WaitForOpenStreams(0)) << "a failed attempt left its stream open";
}

TEST_F(ReconnectTest, ShutdownDuringAnAttemptEndsItPromptly) {
  // A stream that never announces its endpoint would hold the attempt for the whole wait.
  platform.SetEndpoint(std::nullopt);
  CancelToken root;
  ReconnectOptions o;
  o.cancel = root;
  // Far above the 5 s allowed below, so a quick end can only come from the cancel and not from
  // this limit running out.
  o.endpointTimeout = std::chrono::seconds(30);
  // Cancels once the stream is open, which puts the shutdown inside the wait for the endpoint and
  // not before the connection.
  std::thread canceller([&] {
    platform.WaitForOpenStreams(1);
    root.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Status st = probeReconnection(config(platform.URL()), manager, o);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(st.ok());
  // rfind with position 0 matches at the start only, so this is a test for a prefix. The rest of
  // the message is left open except for the cancel's own words.
  EXPECT_EQ(st.error().message().rfind("failed to reconnect to MCP: ", 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find("context canceled"), std::string::npos) << st.error().message();
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(platform.WaitForOpenStreams(0));
}

TEST_F(ReconnectTest, ShutdownDuringALoginThatHangsEndsItPromptly) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Declared after the mutex, the condition variable and the flags, so it is destroyed before
  // them: its handler uses all of them by reference.
  FakeServer hanging;
  hanging.server().Post("/query", [&](const httplib::Request&, httplib::Response&) {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the canceller see entered and lets the test set
    // release. The 10 s bound keeps a failed test from holding the server's thread for good.
    cv.wait_for(l, 10s, [&] { return release; });
  });
  hanging.Start();
  CancelToken root;
  ReconnectOptions o;
  o.cancel = root;
  // Cancels only after the login request has reached the handler, so the attempt is caught in the
  // middle of the request.
  std::thread canceller([&] {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 10s, [&] { return entered; });
    root.Cancel();
  });
  Status st = probeReconnection(config(hanging.URL()), manager, o);
  canceller.join();
  {
    // The attempt is over, but the handler may still be waiting. It is let go here, before the
    // assertions, since a failed ASSERT would leave the test without reaching a later release.
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("failed to re-authenticate: request failed: ", 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find("context canceled"), std::string::npos);
}

// A platform whose login answers but whose event stream never sends its status.
struct SilentStream {
  FakeServer fs;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  SilentStream() {
    // The login has to succeed, or an attempt would end before it asks for the stream.
    fs.server().Post("/query", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":{"login":{"token":"t"}}})", "application/json");
    });
    // Holds the request without returning, so no status line goes out and the client is left
    // waiting for one.
    fs.server().Get("/mcp", [this](const httplib::Request&, httplib::Response&) {
      std::unique_lock<std::mutex> l(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(l, 10s, [&] { return release; });
    });
    fs.Start();
  }
  ~SilentStream() {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  // The flag is part of the wait's condition, so a request that arrived before this call counts
  // too.
  void WaitEntered() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 10s, [&] { return entered; });
  }
};

// The probe and the resume share the limit and its message; each gets a silent server of its own.
TEST_F(ReconnectTest, StreamThatNeverSendsItsStatusFailsTheAttemptAtTheLimit) {
  ReconnectOptions o;
  o.streamStatusTimeout = 100ms;
  const std::string want = "failed to reconnect to MCP: timeout waiting for SSE stream status after 100ms";
  {
    SilentStream srv;
    auto start = std::chrono::steady_clock::now();
    Status st = probeReconnection(config(srv.fs.URL()), manager, o);
    // The bound lies between the 100 ms limit and the 10 s for which the handler holds the
    // request, so an attempt that waited for the handler would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), want);
  }
  {
    SilentStream srv;
    auto resumed = resumeMCP(config(srv.fs.URL()), manager, o);
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error().message(), want);
  }
}

TEST_F(ReconnectTest, ShutdownWhileTheStreamStatusIsAwaitedEndsTheAttemptAtOnce) {
  SilentStream srv;
  CancelToken root;
  ReconnectOptions o;
  o.cancel = root;
  // Once the stream request is in the handler, login is done and only the status is missing, which
  // is the wait this test wants to interrupt.
  std::thread canceller([&] {
    srv.WaitEntered();
    root.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resumed = resumeMCP(config(srv.fs.URL()), manager, o);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().message().rfind("failed to reconnect to MCP: ", 0), 0u) << resumed.error().message();
  EXPECT_LT(took, 5s);
}

TEST_F(ReconnectTest, StartUpStreamThatNeverSendsItsStatusFailsAtTheLimit) {
  SilentStream srv;
  PlatformOptions so;
  so.account = config(srv.fs.URL());
  so.reconnect.streamStatusTimeout = 100ms;
  PlatformSession session(so);
  auto start = std::chrono::steady_clock::now();
  // Start-up takes the same limit from the reconnect options, but its message lacks the "failed to
  // reconnect to MCP: " prefix. Login can be left out because the silent stream's route does not
  // look at its request.
  Status st = session.Connect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "timeout waiting for SSE stream status after 100ms");
}

// A running session over the fake platform: the start-up stages done, a router
// with one external server, and Listen on its own thread.
class ListenTest : public ::testing::Test {
 protected:
  // Two tools and one resource are the counts that later tests expect in lines such as "MCP
  // connection resumed: 2 tools, 1 resources".
  void SetUp() override {
    platform.SetTools(json::array({{{"name", "query"}, {"inputSchema", {{"type", "object"}}}},
                                   {{"name", "mutate"}, {"inputSchema", {{"type", "object"}}}}}));
    platform.SetResources(json::array({{{"uri", "tev://events/taskCreated"}, {"name", "Tasks"}}}));
  }
  void TearDown() override {
    // The cancel has to come first: get() blocks until Listen returns. A test that has already
    // called get() leaves the future invalid, hence the check. The router is closed last, when the
    // loop no longer uses it.
    root.Cancel();
    if (listener.valid()) listener.get();
    (void)manager->Close();
  }

  // beforeListen runs once the session is subscribed, before the loop starts.
  void start(bool resume, PlatformOptions options = {}, const std::function<void()>& beforeListen = nullptr) {
    options.account = {platform.URL(), "agent@tev.test", "pw"};
    options.resume = resume;
    // Without random jitter the delays in the log are exact, so tests can compare whole lines such
    // as "Retrying in 200ms...".
    options.jitter = [] { return 0.0; };
    session = std::make_unique<PlatformSession>(options);
    ASSERT_TRUE(session->Login().ok());
    ASSERT_TRUE(session->Connect().ok());
    ASSERT_TRUE(session->Initialize().ok());
    manager = std::make_unique<ToolRouter>(session->Client());
    manager->RegisterExternal("ext", external, {MakeTool("lookup")});
    ASSERT_TRUE(manager->Initialize().ok());
    ASSERT_TRUE(session->Subscribe().ok());
    if (beforeListen) beforeListen();
    // Drops the lines of start-up and of the hook, so that a test sees just what is logged from
    // here on.
    log.Clear();
    // The async policy starts a thread at once; a deferred task would not run Listen until
    // somebody called get(). Capturing this is sound because TearDown waits for the loop to end.
    listener = std::async(std::launch::async, [this] {
      session->Listen(
          root, *manager,
          [this](const std::string& uri, const std::string& data) {
            // The callback runs inside the loop, so a test that holds this mutex stops the loop at
            // its next event. The burst test below relies on that.
            std::lock_guard<std::mutex> l(mu);
            events.push_back(uri + " " + data);
          },
          [this] { toolsChanged++; });
    });
  }

  // Returns a copy, so the caller can compare it without holding the mutex while the loop goes on
  // appending.
  std::vector<std::string> eventsSoFar() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }

  LogCapture log;
  FakePlatform platform;
  std::shared_ptr<FakeToolClient> external = std::make_shared<FakeToolClient>("ext");
  std::unique_ptr<PlatformSession> session;
  // Declared after the session whose client it is built on, so it is destroyed first.
  std::unique_ptr<ToolRouter> manager;
  CancelToken root;
  std::future<void> listener;
  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<int> toolsChanged{0};
};

TEST_F(ListenTest, WithoutResumeTheLinesAreTodaysAndTheRouterIsClosed) {
  start(false);
  platform.EndStream();
  // Two failures mean two full cycles of three lines, which is why at least six lines are expected
  // below.
  ASSERT_TRUE(testing::Eventually([&] { return log.Count("Reconnection failed: ") >= 2; }));
  // Taken before the shutdown, which may cut an attempt short with its own error.
  auto lines = log.Lines();
  root.Cancel();
  listener.get();
  ASSERT_GE(lines.size(), 6u);
  const std::vector<std::string> cycle = {
      "Notification channel closed, attempting to reconnect in 0s...",
      "MCP reconnection requires agent restart - please restart the agent",
      "Reconnection failed: MCP reconnection requires agent restart. Retrying in 0s...",
  };
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i], cycle[i % 3]) << i;
  EXPECT_GE(external->CloseCount(), 1);
  EXPECT_FALSE(log.Contains("resumed"));
}

TEST_F(ListenTest, ResumeBacksOffThenPutsTheNewStreamIntoUseAndStartsOverAtTheNextDrop) {
  PlatformOptions o;
  // The delay doubles from the minimum up to the maximum: the first attempt comes after 100ms, the
  // second after 200ms and the third after 400ms.
  o.minResumeDelay = 100ms;
  o.maxResumeDelay = 400ms;
  start(true, o);
  // Set before the stream ends, so that the very first attempt already meets the failing login.
  platform.SetLoginErrors({"platform restarting"});
  platform.EndStream();
  // The third attempt comes 400ms after this line: time enough to let it in.
  ASSERT_TRUE(log.WaitFor("Retrying in 400ms..."));
  platform.SetLoginErrors({});
  ASSERT_TRUE(log.WaitFor("MCP connection resumed: "));

  const std::string failed = "Reconnection failed: failed to re-authenticate: login failed: platform restarting.";
  // The whole log is compared, so the order counts too: the new stream is subscribed and its tools
  // are listed before the connection is reported as resumed.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                            "Notification channel closed, attempting to reconnect in 100ms...",
                            failed + " Retrying in 200ms...",
                            failed + " Retrying in 400ms...",
                            "Subscribing to TEV resources...",
                            "Available resources: [tev://events/taskCreated]",
                            "  Subscribed to: tev://events/taskCreated",
                            "Discovered 2 TEV tools: [query mutate]",
                            "MCP connection resumed: 2 tools, 1 resources",
                        }));
  EXPECT_EQ(toolsChanged.load(), 1);
  // Unlike the run without resume, a drop leaves the external server's client open, and its tools
  // can still be called below.
  EXPECT_EQ(external->CloseCount(), 0);
  EXPECT_TRUE(platform.WaitForOpenStreams(1));

  // The new stream feeds the loop, and the router calls the new client.
  platform.SendResourceUpdated("tev://events/taskCreated", "after");
  ASSERT_TRUE(testing::Eventually([&] { return !eventsSoFar().empty(); }));
  EXPECT_EQ(eventsSoFar(), std::vector<std::string>{"tev://events/taskCreated after"});
  EXPECT_TRUE(manager->CallTool("query", json::object()).ok());
  EXPECT_TRUE(manager->CallTool("ext.lookup", json::object()).ok());

  log.Clear();
  platform.EndStream();
  ASSERT_TRUE(testing::Eventually([&] { return log.Count("MCP connection resumed: ") == 1; }));
  // The back-off has started over: 100ms again, and not the 400ms that the last successful attempt
  // had waited.
  EXPECT_EQ(log.Lines().front(), "Notification channel closed, attempting to reconnect in 100ms...");
  EXPECT_EQ(toolsChanged.load(), 2);
  EXPECT_EQ(external->CloseCount(), 0);
}

TEST_F(ListenTest, ResumeListsTheNewToolsAndCallsDuringTheGapFailAtOnce) {
  PlatformOptions o;
  o.minResumeDelay = 50ms;
  start(true, o);
  platform.SetStreamStatus(503);
  platform.EndStream();
  // The 503 in the log proves that the old stream is gone and that an attempt has failed, so the
  // call below falls into the gap.
  ASSERT_TRUE(log.WaitFor("SSE connection failed with status: 503"));
  auto start = std::chrono::steady_clock::now();
  auto during = manager->CallTool("query", json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error().message(), "MCP server 'tev' is disconnected: reconnecting");
  // Only the platform's own tools are cut off; a tool of an external server works throughout the
  // gap.
  EXPECT_TRUE(manager->CallTool("ext.lookup", json::object()).ok());

  // Changed while the stream is down, so no notification can announce it: the new list has to come
  // from the resume itself.
  platform.SetTools(json::array({{{"name", "introspect"}, {"inputSchema", {{"type", "object"}}}}}));
  platform.SetStreamStatus(200);
  ASSERT_TRUE(log.WaitFor("MCP connection resumed: 1 tools, 1 resources"));
  std::vector<std::string> names;
  for (const auto& t : manager->ListTools()) names.push_back(t.Name);
  // Both old platform tools are gone and the new one has taken their place, while the external
  // tool is untouched.
  EXPECT_EQ(names, (std::vector<std::string>{"ext.lookup", "introspect"}));
}

// Every notification becomes an event on the loop's thread, in the order the
// platform sent it, each with its line before the next one's.
TEST_F(ListenTest, EventsKeepTheOrderTheNotificationsArrivedIn) {
  start(false);
  constexpr int kEvents = 300;
  for (int i = 0; i < kEvents; i++) {
    // The index is in both the uri and the text, so a lost, doubled or swapped notification shows
    // up in the comparison.
    platform.SendResourceUpdated("tev://events/taskCreated/" + std::to_string(i), std::to_string(i));
    if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // some wake the loop one by one, most in batches
  }
  ASSERT_TRUE(testing::Eventually([&] { return eventsSoFar().size() == kEvents; }));
  std::vector<std::string> want, wantLines;
  for (int i = 0; i < kEvents; i++) {
    want.push_back("tev://events/taskCreated/" + std::to_string(i) + " " + std::to_string(i));
    wantLines.push_back("Received event from tev://events/taskCreated/" + std::to_string(i));
  }
  EXPECT_EQ(eventsSoFar(), want);
  EXPECT_EQ(log.Lines(), wantLines);
}

// A burst leaves megabytes resident: once the loop has drained a burst its
// memory goes back, once; a handful of notifications gives nothing back.
TEST_F(ListenTest, ABurstOfNotificationsGivesMemoryBackOnceDrained) {
  std::atomic<int> releases{0};
  MemoryPolicy memory(1h, [&] { releases++; });
  PlatformOptions o;
  o.memory = &memory;
  // Exactly the threshold, so the test also pins that a burst of just this size is enough.
  const size_t burst = MemoryPolicy::kBurstItems;
  start(false, o, [&] {
    // Waiting in the queue before the loop starts, the burst is drained in one go.
    for (size_t i = 0; i < burst; i++) platform.SendResourceUpdated("tev://events/taskCreated", "b");
    ASSERT_TRUE(testing::Eventually([&] { return manager->Notifications()->Len() == burst; }));
  });
  ASSERT_TRUE(testing::Eventually([&] { return eventsSoFar().size() == burst; }));
  EXPECT_TRUE(testing::Eventually([&] { return releases.load() == 1; }));

  for (int i = 0; i < 10; i++) platform.SendResourceUpdated("tev://events/taskCreated", "few");
  ASSERT_TRUE(testing::Eventually([&] { return eventsSoFar().size() == burst + 10; }));
  // Nothing is expected to happen, so there is no condition to wait for; the pause gives a wrong
  // second release time to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(releases.load(), 1);
}

// A burst the loop cannot keep up with: what does not fit waiting is dropped, and
// every run of drops is told once the loop has caught up, though nothing follows
// the burst. Each notification is received or counted in a warning, soon.
TEST_F(ListenTest, EveryNotificationOfABurstIsReceivedOrCountedSoonAfterItsEnd) {
  start(false);
  // About 14,000 of these fill the hand-over's 16 MiB.
  const size_t n = 20000;
  // One server-sent event, closed by its blank line. With 1,000 bytes of text each, 20,000 of them
  // carry 20,000,000 bytes, more than the 16,777,216 of 16 MiB, so the burst overflows as long as
  // the loop is held.
  const std::string frame =
      "event: message\ndata: "
      R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"tev://events/taskCreated","contents":{"text":")" +
      std::string(1000, 'b') + "\"}}}\n\n";
  {
    // The loop stops at the first event's hand-over until this is released.
    std::unique_lock<std::mutex> hold(mu);
    platform.SendFlood(frame, n);
    // Its answer follows the burst on the stream: the reader has dealt with all of it.
    ASSERT_TRUE(session->Client()->ListTools().ok());
  }
  const auto released = std::chrono::steady_clock::now();
  // Adds up the counts of all drop warnings, since one burst may be told in several runs. The
  // prefix is 17 characters long and stoul stops at the first non-digit, so "Warning: dropped 7
  // notification(s)" adds 7.
  auto told = [&] {
    size_t sum = 0;
    for (const std::string& line : log.Lines())
      if (line.rfind("Warning: dropped ", 0) == 0) sum += std::stoul(line.substr(17));
    return sum;
  };
  ASSERT_TRUE(testing::Eventually([&] { return eventsSoFar().size() + told() == n; }, 20s))
      << eventsSoFar().size() << " received and " << told() << " told dropped of " << n;
  const auto took = std::chrono::steady_clock::now() - released;
  // Sanitizers slow the program down a lot, so the time limit is checked in ordinary builds only.
  if (!testing::kSanitized) {
    EXPECT_LT(took, 1s);
  }
  // Without any drop the sum above would hold trivially, and the test would say nothing about
  // overflow.
  EXPECT_GT(told(), 0u) << "the burst overflowed the hand-over";
  EXPECT_EQ(log.Count("Received event from tev://events/taskCreated"), eventsSoFar().size());
}

TEST_F(ListenTest, ShutdownDuringTheBackOffWaitEndsListenAtOnce) {
  PlatformOptions o;
  o.minResumeDelay = 30s;
  start(true, o);
  platform.EndStream();
  ASSERT_TRUE(log.WaitFor("Notification channel closed, attempting to reconnect in 30s..."));
  auto start = std::chrono::steady_clock::now();
  root.Cancel();
  // Waits with a limit before get(), so a loop that ignores the cancel is reported here as a
  // failure.
  ASSERT_EQ(listener.wait_for(5s), std::future_status::ready);
  listener.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The one login is that of start-up: the shutdown came before the first attempt.
  EXPECT_EQ(platform.LoginRequests().size(), 1u);
}

// ---- what a notification asks of the platform ----

// The params of every message of method the platform received, in order.
std::vector<json> paramsOf(const FakePlatform& platform, const std::string& method) {
  std::vector<json> out;
  // A message without params adds a null, so the size of the result is still the number of
  // messages sent.
  for (const json& m : platform.Messages())
    if (m.is_object() && m.value("method", "") == method) out.push_back(m.contains("params") ? m["params"] : json());
  return out;
}

// All resources share one name, so the uri alone tells them apart.
json resourceList(std::initializer_list<const char*> uris) {
  json list = json::array();
  for (const char* uri : uris) list.push_back({{"uri", uri}, {"name", "r"}});
  return list;
}

TEST_F(ListenTest, AChangedListOfResourcesSubscribesTheNewOnesOnly) {
  start(false);
  platform.SetResources(resourceList({"tev://events/taskCreated", "tev://events/new", "tev://events/other"}));
  platform.SendResourcesListChanged();
  ASSERT_TRUE(log.WaitFor("Resources changed: subscribed 2 new resource(s)"));
  // The first entry comes from start-up. The resource already subscribed is still in the new list
  // but is not asked for a second time.
  EXPECT_EQ(paramsOf(platform, "resources/subscribe"),
            (std::vector<json>{{{"uri", "tev://events/taskCreated"}}, {{"uri", "tev://events/new"}},
                               {{"uri", "tev://events/other"}}}));
  EXPECT_EQ(session->Subscribed(),
            (std::set<std::string>{"tev://events/taskCreated", "tev://events/new", "tev://events/other"}));

  // A resource that leaves the list and comes back is subscribed again; nothing else is.
  platform.SetResources(resourceList({"tev://events/taskCreated", "tev://events/other"}));
  platform.SendResourcesListChanged();
  // Nothing new is in the shorter list, yet it matters: it makes the session forget the missing
  // uri, without which its return would not count as new.
  ASSERT_TRUE(log.WaitFor("Resources changed: subscribed 0 new resource(s)"));
  platform.SetResources(resourceList({"tev://events/taskCreated", "tev://events/new", "tev://events/other"}));
  platform.SendResourcesListChanged();
  ASSERT_TRUE(testing::Eventually([&] { return log.Count("Resources changed: subscribed 1 new resource(s)") == 1; }));
  // One from start-up, two from the first change and one from the return make four.
  EXPECT_EQ(paramsOf(platform, "resources/subscribe").size(), 4u);
  EXPECT_EQ(paramsOf(platform, "resources/subscribe").back(), (json{{"uri", "tev://events/new"}}));
  EXPECT_TRUE(eventsSoFar().empty());
}

TEST_F(ListenTest, AChangedListThatCannotBeFetchedKeepsTheSubscriptions) {
  start(false);
  // Replaced after start-up, which needs its own listing to succeed.
  platform.SetHandler([](const std::string& method, const json&, const json& id) -> std::optional<json> {
    if (id.is_null()) return std::nullopt;
    if (method == "resources/list") return FakePlatform::ErrorFor(id, -32000, "not now");
    return FakePlatform::ResultFor(id, json::object());
  });
  platform.SendResourcesListChanged();
  ASSERT_TRUE(log.WaitFor(
      "Warning: Failed to list the changed resources, keeping the old subscriptions: RPC error -32000: not now"));
  EXPECT_EQ(session->Subscribed(), std::set<std::string>{"tev://events/taskCreated"});
  EXPECT_FALSE(log.Contains("Resources changed"));
}

// The resumed session subscribes every resource afresh; a later change adds to
// that session's set, not to the one before.
TEST_F(ListenTest, AfterResumeAChangeSubscribesOnlyWhatTheResumedSessionLacks) {
  PlatformOptions o;
  o.minResumeDelay = 10ms;
  start(true, o);
  platform.SetResources(resourceList({"tev://events/taskCreated", "tev://events/b"}));
  platform.EndStream();
  ASSERT_TRUE(log.WaitFor("MCP connection resumed: 2 tools, 2 resources"));
  EXPECT_EQ(session->Subscribed(), (std::set<std::string>{"tev://events/taskCreated", "tev://events/b"}));
  // Counts both sessions' messages: one from the first start-up and two from the resume. The
  // change may add exactly one more.
  const size_t before = paramsOf(platform, "resources/subscribe").size();
  platform.SetResources(resourceList({"tev://events/taskCreated", "tev://events/b", "tev://events/c"}));
  platform.SendResourcesListChanged();
  ASSERT_TRUE(log.WaitFor("Resources changed: subscribed 1 new resource(s)"));
  auto subscribed = paramsOf(platform, "resources/subscribe");
  ASSERT_EQ(subscribed.size(), before + 1);
  EXPECT_EQ(subscribed.back(), (json{{"uri", "tev://events/c"}}));
}

TEST_F(ListenTest, PlatformToolsThatChangeAreListedAgain) {
  start(false);
  platform.SetTools(json::array({{{"name", "query"}, {"inputSchema", {{"type", "object"}}}},
                                 {{"name", "mutate"}, {"inputSchema", {{"type", "object"}}}},
                                 {{"name", "archive"}, {"inputSchema", {{"type", "object"}}}}}));
  platform.SendToolsListChanged();
  // A second notice straight after the first, to show that both are served by one listing.
  platform.SendToolsListChanged();
  ASSERT_TRUE(log.WaitFor("Tools of MCP server 'tev' changed: 3 tools", 2s));
  std::vector<std::string> names;
  for (const auto& t : manager->ListTools()) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ext.lookup", "query", "mutate", "archive"}));
  EXPECT_TRUE(manager->CallTool("archive", json::object()).ok());
  // Twice the delay, so that a listing wrongly started for the second notice would have reached
  // the platform before the count is taken.
  std::this_thread::sleep_for(kToolsChangedDelay * 2);
  EXPECT_EQ(paramsOf(platform, "tools/list").size(), 2u) << "one at start-up, one for both notifications";
  EXPECT_FALSE(log.Contains("Discovered"));
}

// An update with its uri only: the text is read, and the inline form beside it
// stays as it was.
TEST_F(ListenTest, AnUpdateWithoutContentsIsReadAndBecomesAnEvent) {
  start(false);
  // The first entry has no text and is passed over; of the two that have one, the first is used.
  platform.SetResourceContents("tev://events/taskCreated/9",
                               json::array({{{"uri", "tev://events/taskCreated/9"}, {"blob", "AAAA"}},
                                            {{"uri", "tev://events/taskCreated/9"}, {"text", "read text"}},
                                            {{"uri", "tev://events/taskCreated/9"}, {"text", "second"}}}));
  platform.SendResourceUpdatedURI("tev://events/taskCreated/9");
  // A read takes a round trip during which an inline update can overtake it, so the second update
  // is sent only after the first has become an event.
  ASSERT_TRUE(testing::Eventually([&] { return eventsSoFar().size() == 1; }));
  platform.SendResourceUpdated("tev://events/taskCreated/1", "inline");
  ASSERT_TRUE(testing::Eventually([&] { return eventsSoFar().size() == 2; }));
  EXPECT_EQ(eventsSoFar(),
            (std::vector<std::string>{"tev://events/taskCreated/9 read text", "tev://events/taskCreated/1 inline"}));
  EXPECT_EQ(paramsOf(platform, "resources/read"), (std::vector<json>{{{"uri", "tev://events/taskCreated/9"}}}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Received event from tev://events/taskCreated/9",
                                                   "Received event from tev://events/taskCreated/1"}));
}

TEST_F(ListenTest, AReadThatFailsIsAWarningAndNoEvent) {
  start(false);
  platform.SetResourceContents("tev://blob", json::array({{{"uri", "tev://blob"}, {"blob", "AAAA"}}}));
  platform.SendResourceUpdatedURI("tev://missing");
  platform.SendResourceUpdatedURI("tev://blob");
  platform.SendResourceUpdated("tev://events/taskCreated", "after");
  // Waits for the second read's line and then expects the first one's to be there already, so the
  // test depends on reads finishing in the order they were asked for.
  ASSERT_TRUE(log.WaitFor("Warning: Failed to read resource tev://blob: no text contents"));
  EXPECT_TRUE(log.Contains("Warning: Failed to read resource tev://missing: RPC error -32002: Resource not found"));
  ASSERT_TRUE(testing::Eventually([&] { return eventsSoFar().size() == 1; }));
  EXPECT_EQ(eventsSoFar(), std::vector<std::string>{"tev://events/taskCreated after"});
}

// Reads wait their turn up to the bound; the one over it is refused with a line,
// and the intake goes on while a read hangs.
TEST_F(ListenTest, ReadsWaitUpToTheirBoundAndShutdownEndsAHangingReadAtOnce) {
  start(false);
  platform.SetHandler([](const std::string& method, const json&, const json& id) -> std::optional<json> {
    if (id.is_null() || method == "resources/read") return std::nullopt;
    return FakePlatform::ResultFor(id, json::object());
  });
  platform.SendResourceUpdatedURI("tev://hangs");
  // The first read has to be under way before the others come; otherwise it would still take up
  // one of the waiting places and shift which one is refused.
  ASSERT_TRUE(testing::Eventually([&] { return paramsOf(platform, "resources/read").size() == 1; }));
  // The loop sends one more than the bound: numbers 0 to kMaxWaitingReads - 1 fill the queue, and
  // number kMaxWaitingReads is the one refused.
  for (size_t i = 0; i <= kMaxWaitingReads; i++) platform.SendResourceUpdatedURI("tev://r/" + std::to_string(i));
  platform.SendResourceUpdated("tev://events/taskCreated", "inline");
  ASSERT_TRUE(testing::Eventually([&] { return eventsSoFar().size() == 1; }));
  ASSERT_TRUE(log.WaitFor("Warning: Failed to read resource tev://r/" + std::to_string(kMaxWaitingReads) +
                          ": more than " + std::to_string(kMaxWaitingReads) + " reads waiting"));
  EXPECT_EQ(log.Count("reads waiting"), 1u);
  auto begun = std::chrono::steady_clock::now();
  root.Cancel();
  ASSERT_EQ(listener.wait_for(5s), std::future_status::ready);
  listener.get();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  // The reads still waiting were dropped at shutdown without being sent, and the one cut short
  // leaves no warning.
  EXPECT_EQ(paramsOf(platform, "resources/read").size(), 1u);
  EXPECT_FALSE(log.Contains("Failed to read resource tev://hangs"));
}

TEST_F(ReconnectTest, ResumeStepsThatFailNameTheirStepAndLeaveTheRouterAsItWas) {
  auto external = std::make_shared<FakeToolClient>("ext");
  manager.RegisterExternal("ext", external, {MakeTool("lookup")});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"login", [&] { platform.SetLoginErrors({"bad password"}); },
       "failed to re-authenticate: login failed: bad password"},
      {"stream", [&] { platform.SetStreamStatus(503); },
       "failed to reconnect to MCP: SSE connection failed with status: 503"},
      {"initialize", [&] { platform.SetHandler(failing("initialize")); },
       "failed to initialize MCP on reconnect: RPC error -32000: not today"},
      {"tools", [&] { platform.SetHandler(failing("tools/list")); },
       "failed to list TEV tools on reconnect: RPC error -32000: not today"},
      {"resources", [&] { platform.SetHandler(failing("resources/list")); },
       "failed to list resources on reconnect: RPC error -32000: not today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a working platform, so the step it breaks is the only one that can
    // fail.
    platform.SetLoginErrors({});
    platform.SetStreamStatus(200);
    platform.SetHandler(nullptr);
    c.arrange();
    auto resumed = resumeMCP(config(platform.URL()), manager);
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error().message(), c.want);
    EXPECT_TRUE(platform.WaitForOpenStreams(0)) << "a failed attempt left its stream open";
    // Still null, as the router was built: the attempt did not hand it the client of a connection
    // that failed.
    EXPECT_EQ(manager.Notifications(), nullptr);
    EXPECT_EQ(external->CloseCount(), 0);
  }
}

}  // namespace
}  // namespace tev

namespace tev {
namespace {

// A platform that pages its lists: start-up subscribes every resource of every
// page and registers every tool, asking for each next page with its cursor.
TEST(PagedPlatformTest, EveryPageOfResourcesIsSubscribedAndEveryToolListed) {
  FakePlatform platform;
  json resources = json::array();
  json tools = json::array();
  for (int i = 0; i < 5; i++) {
    resources.push_back({{"uri", "tev://r/" + std::to_string(i)}, {"name", "r"}});
    tools.push_back({{"name", "t" + std::to_string(i)}, {"inputSchema", {{"type", "object"}}}});
  }
  platform.SetResources(resources);
  platform.SetTools(tools);
  // Five items in pages of two come as 2, 2 and 1. The first page is asked for without a cursor,
  // so each list sends two: page-2 and page-4.
  platform.SetPageSize(2);
  PlatformOptions options;
  options.account = {platform.URL(), "agent@tev.test", "pw"};
  PlatformSession session(options);
  LogCapture log;
  ASSERT_TRUE(session.Login().ok());
  ASSERT_TRUE(session.Connect().ok());
  ASSERT_TRUE(session.Initialize().ok());
  ToolRouter router(session.Client());
  ASSERT_TRUE(router.Initialize().ok());
  EXPECT_EQ(router.GetToolCount(), 5u);
  ASSERT_TRUE(session.Subscribe().ok());
  for (int i = 0; i < 5; i++) EXPECT_EQ(log.Count("  Subscribed to: tev://r/" + std::to_string(i)), 1u) << i;
  std::vector<std::string> cursors;
  for (const auto& r : platform.Requests()) {
    // Parsing without exceptions turns a body that is not JSON into a value that is no object,
    // which the next check skips.
    auto body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.contains("params") && body["params"].is_object() && body["params"].contains("cursor"))
      cursors.push_back(body.value("method", "") + " " + body["params"]["cursor"].get<std::string>());
  }
  // The tools come first because the router is initialized before the session subscribes.
  EXPECT_EQ(cursors, (std::vector<std::string>{"tools/list page-2", "tools/list page-4", "resources/list page-2",
                                                "resources/list page-4"}));
  (void)router.Close();
}

// A change announced while start-up has yet to list the platform's tools: the
// start-up listing replaces what the change listed instead of adding to it.
TEST(PagedPlatformTest, AToolChangeBeforeStartUpListsThemLeavesNoTwins) {
  FakePlatform platform;
  platform.SetTools(json::array({{{"name", "query"}, {"inputSchema", {{"type", "object"}}}}}));
  PlatformOptions options;
  options.account = {platform.URL(), "agent@tev.test", "pw"};
  PlatformSession session(options);
  LogCapture log;
  ASSERT_TRUE(session.Login().ok());
  ASSERT_TRUE(session.Connect().ok());
  ASSERT_TRUE(session.Initialize().ok());
  ToolRouter router(session.Client());
  platform.SendToolsListChanged();
  // Listen is not running here, so a changed tool list is handled without the loop. The line shows
  // that the change's own listing is done before start-up lists the tools again.
  ASSERT_TRUE(log.WaitFor("Tools of MCP server 'tev' changed: 1 tools", 2s));
  ASSERT_TRUE(router.Initialize().ok());
  // Two listings have brought the same tool; a start-up that added to the first would count 2.
  EXPECT_EQ(router.GetToolCount(), 1u);
  EXPECT_TRUE(router.CallTool("query", json::object()).ok());
  (void)router.Close();
}

}  // namespace
}  // namespace tev
