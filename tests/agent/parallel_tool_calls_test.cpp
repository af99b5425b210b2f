// The tool calls of one reply run side by side: the conversation and the
// tool messages stay what one-at-a-time calls give, only the time shrinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/call_batch.h"
#include "fake_chat.h"
#include "fake_tool_client.h"
#include "test_util.h"

namespace tev {
namespace {

using namespace std::chrono_literals;
using testing::ChatReply;
using testing::FakeChat;
using testing::FakeToolCall;
using testing::FakeToolClient;
using testing::LogCapture;
using testing::MakeTool;
using testing::TextResult;

FakeToolCall call(std::string id, std::string name, std::string args) {
  return FakeToolCall{std::move(id), std::move(name), std::move(args)};
}

// Numbers the calls from 1 and gives each its own tag, so {400, 300} becomes c1 with tag t1
// sleeping 400 ms and c2 with tag t2 sleeping 300 ms. The tag in an answer then shows which call
// it came from.
std::vector<FakeToolCall> sleepers(const std::vector<int>& millis) {
  std::vector<FakeToolCall> calls;
  for (size_t i = 0; i < millis.size(); i++)
    calls.push_back(call("c" + std::to_string(i + 1), "srv_sleep",
                         R"({"ms":)" + std::to_string(millis[i]) + R"(,"tag":"t)" + std::to_string(i + 1) + "\"}"));
  return calls;
}

// The tools: "sleep" answers its tag after ms, "fail" fails, "hold" waits
// until released; the fixture counts how many calls run at once.
class ParallelCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler runs on the threads that make the calls, so what it shares is either atomic or
    // guarded by holdMu. It sees the tool's bare name, "sleep", where the model's reply says
    // "srv_sleep".
    tools = std::make_shared<FakeToolClient>("srv", [this](const std::string& name, const json& args)
                                                        -> Result<CallToolResult> {
      const int now = ++running;
      int seen = peak.load();
      // Raises peak to now unless another call has already put it higher. A failed exchange loads
      // the current peak into seen: with now 3 and seen 1, if another thread stores 2 first, seen
      // becomes 2 and the loop tries again. A plain store could overwrite a higher peak with a
      // lower one.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      Result<CallToolResult> answer = TextResult({"ok:" + name});
      if (name == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(args.at("ms").get<int64_t>()));
        answer = TextResult({args.at("tag").get<std::string>()});
      } else if (name == "fail") {
        answer = Error("boom");
      } else if (name == "hold") {
        std::unique_lock<std::mutex> lock(holdMu);
        // The wait gives up holdMu, so several held calls can wait together. The predicate covers
        // a release that came before the wait, and the ten seconds keep a failed test from hanging
        // forever.
        holdCv.wait_for(lock, 10s, [this] { return released; });
      }
      // Counted down only after the tool's work is over, so running at 0 means that no call is
      // still sleeping or held.
      --running;
      return answer;
    });
    router.RegisterExternal("srv", tools, {MakeTool("sleep", {{"ms", "number"}, {"tag", "string"}}),
                                           MakeTool("fail"), MakeTool("hold"), MakeTool("b")});
  }
  void TearDown() override { release(); }

  // released is set under the mutex, so a waiter that has just found it false cannot miss the
  // wakeup. It never goes back to false, so a second release, as from TearDown, changes nothing.
  void release() {
    std::lock_guard<std::mutex> lock(holdMu);
    released = true;
    holdCv.notify_all();
  }

  // The agent borrows the fixture's llm and router, so it must not outlive them. Agents made one
  // after another in a test share the same fake chat and tools and differ only in the parallel
  // setting.
  std::unique_ptr<Agent> makeAgent(size_t parallel) {
    AgentOptions o;
    o.identity = {"AI Assistant", "agent@example.com", "general assistance", "", ""};
    o.maxIterations = 5;
    o.parallelToolCalls = parallel;
    o.verbose = true;
    auto a = std::make_unique<Agent>(llm.get(), &router, std::move(o));
    a->RefreshTools();
    return a;
  }

  Status run(Agent& a, const CancelToken& ctx = CancelToken()) {
    return a.ProcessEvent(ctx, "tev://tasks/taskCreated", R"({"id":"7"})");
  }

  // The lines from "Processing" on, in the order they were written.
  std::vector<std::string> loopLines() const {
    auto lines = logs.Lines();
    auto from = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("Processing ", 0) == 0; });
    // Empty if no line starts with "Processing ". The lines before it, such as those logged while
    // the agent is set up, are left out.
    return {from, lines.end()};
  }

  LogCapture logs;
  FakeChat chat;
  // Declared after chat, whose address it needs when it is built.
  std::unique_ptr<ChatClient> llm =
      NewChatClient("test-key", "test-model", 0, chat.BaseURL(), 0, 0, std::chrono::milliseconds(1));
  ToolRouter router{nullptr};
  std::shared_ptr<FakeToolClient> tools;
  std::atomic<int> running{0};
  // The highest value running has reached. It only grows, so a test with several rounds sets it
  // back to 0 before each one.
  std::atomic<int> peak{0};
  std::mutex holdMu;
  std::condition_variable holdCv;
  bool released = false;
};

// Four sleeps of 1000 ms fit in one round at 4 and need four rounds at 1. The limit of 1900 ms
// stays below the 2000 ms that two rounds would take, so a batch that ran only two at a time would
// fail. The peak confirms the overlap without relying on the clock.
TEST_F(ParallelCallsTest, FourOneSecondCallsTakeOneSecondAtFourAndFourSecondsAtOne) {
  struct Case {
    size_t parallel;
    std::chrono::milliseconds atLeast, under;
    int peak;
  } cases[] = {{4, 1000ms, 1900ms, 4}, {1, 4000ms, 6000ms, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parallel);
    peak = 0;
    auto agent = makeAgent(c.parallel);
    chat.Push(ChatReply::Calls(sleepers({1000, 1000, 1000, 1000})));
    chat.Push(ChatReply::Text("done"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(*agent).ok());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.under);
    EXPECT_EQ(peak.load(), c.peak);
    // Two model calls: the one that asked for the tools and the one that answered "done".
    EXPECT_TRUE(logs.Contains("(2 model call(s), 4 tool call(s)"));
    // Without this the second round could match the first round's summary line.
    logs.Clear();
  }
}

TEST_F(ParallelCallsTest, ToolMessagesKeepTheReplysOrderWhenCallsFinishInReverse) {
  // The same reply at 1 and at 4: the next request must be the same, whatever order the calls ended in.
  std::vector<nlohmann::json> followUps;
  for (size_t parallel : {1, 4}) {
    SCOPED_TRACE(parallel);
    logs.Clear();
    auto agent = makeAgent(parallel);
    // At 4 the sleeps end 100 ms apart, the last call first, which is the reverse of the order the
    // messages must keep.
    chat.Push(ChatReply::Calls(sleepers({400, 300, 200, 100})));
    chat.Push(ChatReply::Text("done"));
    ASSERT_TRUE(run(*agent).ok());
    auto requests = chat.Requests();
    ASSERT_GE(requests.size(), 2u);
    // back() is this round's follow-up, even when the requests of an earlier round stand before
    // it.
    followUps.push_back(requests.back().body);
    const auto& messages = requests.back().body.at("messages");
    // System, user and assistant come first, then the four tool messages, so call i is answered at
    // index 3 + i.
    ASSERT_EQ(messages.size(), 7u);
    for (size_t i = 0; i < 4; i++) {
      EXPECT_EQ(messages[3 + i]["tool_call_id"], "c" + std::to_string(i + 1));
      EXPECT_EQ(messages[3 + i]["content"], "t" + std::to_string(i + 1));
    }
  }
  EXPECT_EQ(followUps[0], followUps[1]);

  // At 4: every call is announced in the reply's order as it starts, each
  // result as it arrives, and no line is torn or lost.
  const auto lines = loopLines();
  const std::vector<std::string> expected = {
      "Processing 4 tool call(s)",
      "Calling tool: srv.sleep with args: map[ms:400 tag:t1]",
      "Calling tool: srv.sleep with args: map[ms:300 tag:t2]",
      "Calling tool: srv.sleep with args: map[ms:200 tag:t3]",
      "Calling tool: srv.sleep with args: map[ms:100 tag:t4]",
      "Tool result: t4",
      "Tool result: t3",
      "Tool result: t2",
      "Tool result: t1",
      "Agent response: done",
  };
  // Only the first lines are compared. What follows the agent's response, such as the "Event done:
  // " line with its changing time, is left out.
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
}

// The five calls cover a slow success, a tool error, arguments that do not parse, an unknown tool
// and a quick success. Each must get its own message in its own place, and one failure must not
// end the event or drop the calls after it.
TEST_F(ParallelCallsTest, AFailingBadOrUnknownCallLeavesTheOthersAsOneAtATimeDoes) {
  std::vector<FakeToolCall> reply = {
      call("c1", "srv_sleep", R"({"ms":200,"tag":"slow"})"), call("c2", "srv_fail", "{}"),
      call("c3", "srv_b", "{not json"),                      call("c4", "made_up", "{}"),
      call("c5", "srv_b", "{}"),
  };
  // The null entry stands for c3, whose message ends with the parser's own words. Only its
  // beginning is checked, at index 5, which is 3 + 2.
  const char* contents[] = {"slow", "Error: boom", nullptr, "Error: unknown tool: made_up", "ok:b"};
  std::vector<nlohmann::json> followUps;
  std::vector<std::vector<std::string>> sortedLines;
  for (size_t parallel : {1, 4}) {
    SCOPED_TRACE(parallel);
    logs.Clear();
    auto agent = makeAgent(parallel);
    chat.Push(ChatReply::Calls(reply));
    chat.Push(ChatReply::Text("done"));
    ASSERT_TRUE(run(*agent).ok());
    const auto requests = chat.Requests();
    const auto& messages = requests.back().body.at("messages");
    ASSERT_EQ(messages.size(), 8u);
    for (size_t i = 0; i < 5; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(messages[3 + i]["tool_call_id"], "c" + std::to_string(i + 1));
      if (contents[i]) {
        EXPECT_EQ(messages[3 + i]["content"], contents[i]);
      }
    }
    EXPECT_EQ(messages[5]["content"].get<std::string>().rfind("Error parsing tool arguments: ", 0), 0u);
    followUps.push_back(requests.back().body);
    // A parse failure is no call: four of the five count.
    EXPECT_TRUE(logs.Contains("(2 model call(s), 4 tool call(s)"));
    auto lines = loopLines();
    // Its time differs from run to run.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.rfind("Event done: ", 0) == 0; }),
                lines.end());
    // At 4 the slow call's result arrives after the quick ones, while at 1 it comes first, so the
    // two rounds can only be compared once sorted.
    std::sort(lines.begin(), lines.end());
    sortedLines.push_back(lines);
  }
  EXPECT_EQ(followUps[0], followUps[1]);
  // The same lines, whatever their order.
  EXPECT_EQ(sortedLines[0], sortedLines[1]);
}

// A setting of 2 holds five calls to two at a time, and 0 behaves as 1 rather than blocking or
// lifting the limit. 1000 is cut to kMaxParallelToolCalls, and the four calls beyond that number
// are what would push the peak higher if it were not. Sleeping 400 ms gives the calls of a round
// time to overlap.
TEST_F(ParallelCallsTest, NeverMoreCallsAtOnceThanTheSetting) {
  struct Case {
    size_t parallel;
    int calls;
    int peak;
  } cases[] = {{2, 5, 2}, {0, 3, 1}, {1000, kMaxParallelToolCalls + 4, kMaxParallelToolCalls}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parallel);
    peak = 0;
    auto agent = makeAgent(c.parallel);
    chat.Push(ChatReply::Calls(sleepers(std::vector<int>(c.calls, 400))));
    chat.Push(ChatReply::Text("done"));
    ASSERT_TRUE(run(*agent).ok());
    EXPECT_EQ(peak.load(), c.peak);
    EXPECT_EQ(chat.Requests().back().body.at("messages").size(), 3u + c.calls);
  }
}

TEST_F(ParallelCallsTest, CancelEndsTheWaitAtOnceAndStartsNoMoreCalls) {
  auto agent = makeAgent(2);
  std::vector<FakeToolCall> reply;
  for (int i = 1; i <= 4; i++) reply.push_back(call("c" + std::to_string(i), "srv_hold", "{}"));
  chat.Push(ChatReply::Calls(reply));
  CancelToken ctx;
  // ProcessEvent blocks until the event ends, so it runs on another thread while this one cancels
  // it.
  auto done = std::async(std::launch::async, [&] { return run(*agent, ctx); });
  ASSERT_TRUE(logs.WaitFor("Calling tool: srv.hold"));
  while (running.load() < 2) std::this_thread::sleep_for(5ms);

  const auto cancelled = std::chrono::steady_clock::now();
  ctx.Cancel();
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  // The held tools have not been released yet, so a return this quick can only come from the
  // cancel and not from the calls ending.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 500ms);
  Status st = done.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(st.error().message(), "tool calls: context canceled");

  // The two calls under way end with their tools; Stop waits for them, and the rest never start.
  release();
  // The agent's event has already returned, but its two calls may still be inside the tool. The
  // counts below are steady only after Stop, and release has to come first or Stop would wait for
  // the hold to time out.
  agent->Stop();
  EXPECT_EQ(tools->Calls().size(), 2u);
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(logs.Count("Calling tool: srv.hold"), 2u);
  // A cancelled batch sends no follow-up to the model, which is also why no second reply was
  // pushed.
  EXPECT_EQ(chat.RequestCount(), 1u);
}

TEST_F(ParallelCallsTest, StopOfTheWorkerDuringParallelCallsIsPrompt) {
  auto agent = makeAgent(4);
  std::vector<FakeToolCall> reply;
  for (int i = 1; i <= 4; i++) reply.push_back(call("c" + std::to_string(i), "srv_hold", "{}"));
  chat.Push(ChatReply::Calls(reply));
  // The queue is set up before the worker starts, and the event is queued after that. The test
  // goes on only when all four calls are inside the tool, so Stop meets a full batch.
  agent->SetupQueues(10);
  CancelToken root;
  agent->Start(root);
  agent->QueueEvent("tev://tasks/taskCreated/1", "");
  while (running.load() < 4) std::this_thread::sleep_for(5ms);

  // As at shutdown: the tools' clients close (here: their calls return), then the worker stops.
  std::thread closer([this] {
    std::this_thread::sleep_for(100ms);
    release();
  });
  const auto started = std::chrono::steady_clock::now();
  agent->Stop();
  closer.join();
  // The time covers the 100 ms before the release as well as the join. Two seconds is well under
  // the ten a held call would otherwise wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(logs.Contains("Error processing event tev://tasks/taskCreated/1: tool calls: context canceled"));
  EXPECT_EQ(running.load(), 0);
}

// Real children over stdio: two servers answer at once, while one server,
// which reads nothing during a call, still takes its own calls in turn.
TEST(ParallelStdioCallsTest, TwoServersOverlapAndOneServerTakesItsCallsInTurn) {
  LogCapture logs;
  FakeChat chat;
  auto llm = NewChatClient("test-key", "test-model", 0, chat.BaseURL(), 0, 0, std::chrono::milliseconds(1));
  ToolRouter router(nullptr);
  for (const char* name : {"a", "b"}) {
    MCPServerConfig server;
    server.Command = TEV_BUILD_DIR "/fake_mcp_server";
    server.Args = {"--tools", "slow", "--slow-tool", "1000"};
    ASSERT_TRUE(router.AddExternalServer(name, server).ok());
  }
  AgentOptions o;
  o.maxIterations = 3;
  // Higher than the three calls of the larger case, so any waiting between calls comes from the
  // servers and not from this setting.
  o.parallelToolCalls = 4;
  Agent agent(llm.get(), &router, std::move(o));
  agent.RefreshTools();

  // In the first case a and b each take one 1000 ms call and overlap. In the second, c1 and c3
  // both go to a and run in turn for 2000 ms while b works alongside. Its limit of 2900 ms stays
  // below the 3000 ms that three calls in a row would take.
  struct Case {
    std::vector<FakeToolCall> calls;
    std::chrono::milliseconds atLeast, under;
  } cases[] = {
      {{call("c1", "a_slow", "{}"), call("c2", "b_slow", "{}")}, 1000ms, 1900ms},
      {{call("c1", "a_slow", "{}"), call("c2", "b_slow", "{}"), call("c3", "a_slow", "{}")}, 2000ms, 2900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls.size());
    chat.Push(ChatReply::Calls(c.calls));
    chat.Push(ChatReply::Text("done"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.ProcessEvent(CancelToken(), "tev://tasks/taskCreated", "{}").ok());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.under);
    const auto requests = chat.Requests();
    const auto& messages = requests.back().body.at("messages");
    ASSERT_EQ(messages.size(), 3 + c.calls.size());
    for (size_t i = 0; i < c.calls.size(); i++) {
      EXPECT_EQ(messages[3 + i]["tool_call_id"], c.calls[i].id);
      EXPECT_EQ(messages[3 + i]["content"], "done");
    }
  }
  EXPECT_TRUE(router.Close().ok());
}

// Start takes two functions, the announcement and the call itself. Six calls go through a batch of
// three, so later ones have to wait for a free place, and Wait must still cover them: six starts
// and six ends make twelve notes.
TEST(CallBatchTest, ACallsOwnLinesFollowItsAnnouncementAndWaitSeesEveryCall) {
  CancelToken ctx;
  CallBatch batch(ctx, 3);
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(std::move(s));
  };
  for (int i = 0; i < 6; i++) {
    const std::string n = std::to_string(i);
    // n is copied because it goes out of scope with each turn of the loop, while the call may run
    // later. note can stay a reference, since it lives until after Wait.
    ASSERT_TRUE(batch.Start([&, n] { note("start " + n); }, [&, n] { note("end " + n); }));
  }
  ASSERT_TRUE(batch.Wait());
  // Read without the lock, because no call is left to write to order once Wait has returned.
  ASSERT_EQ(order.size(), 12u);
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    auto start = std::find(order.begin(), order.end(), "start " + std::to_string(i));
    auto end = std::find(order.begin(), order.end(), "end " + std::to_string(i));
    ASSERT_NE(end, order.end());
    // Order is required only within a call. Lines of different calls may mix freely.
    EXPECT_LT(start, end);
  }
}

TEST(CallBatchTest, ACancelledTokenRefusesNewCalls) {
  CancelToken ctx;
  ctx.Cancel();
  CallBatch batch(ctx, 2);
  bool ran = false;
  // Both functions set ran, so this shows that a refused call is not even announced.
  EXPECT_FALSE(batch.Start([&] { ran = true; }, [&] { ran = true; }));
  EXPECT_TRUE(batch.Wait());  // nothing started, nothing to wait for
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tev
