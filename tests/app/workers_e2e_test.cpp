// tev-agent as a black box with TEV_WORKERS=8 under a model that takes 1 s a
// reply: a steady stream of events is answered at the pool's pace, no more
// requests are in flight than there are workers, and events of one id keep
// their order.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "base/json.h"
#include "fake_platform.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using Clock = std::chrono::steady_clock;
using testing::AgentEnvironment;
using testing::AgentProcess;
using testing::BuildPath;
using testing::FakePlatform;
using testing::FakeServer;

// A chat service whose every reply to an event takes a second: first a tool
// call, then, once the conversation holds the tool's answer, a text. Each
// request is timed, by the event's number it names.
class SlowChat {
 public:
  struct Call {
    int event = -1;
    std::string id;
    Clock::time_point start, end;
  };

  explicit SlowChat(std::chrono::milliseconds delay) : delay_(delay) {
    // More threads than workers: each kept-alive connection holds one.
    server_.server().new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.server().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    });
    server_.Start();
  }

  std::string BaseURL() const { return server_.URL() + "/v1"; }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int MaxInFlight() const {
    std::lock_guard<std::mutex> lock(mu_);
    return maxInFlight_;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    auto body = ParseJSON(req.body);
    std::string user;
    bool answered = false;
    if (body && body->contains("messages")) {
      for (const json& m : (*body)["messages"]) {
        if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) user = m["content"];
        if (m.value("role", "") == "tool") answered = true;
      }
    }
    json message = {{"role", "assistant"}, {"content", "pong"}};
    std::string finish = "stop";
    const size_t data = user.find("Event Data: ");
    if (data != std::string::npos) {
      auto event = ParseFirstJSON(std::string_view(user).substr(data + 12));
      Call call;
      if (event && event->is_object()) {
        call.event = event->value("n", -1);
        call.id = event->value("id", "");
      }
      call.start = Clock::now();
      {
        std::lock_guard<std::mutex> lock(mu_);
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      }
      std::this_thread::sleep_for(delay_);
      call.end = Clock::now();
      {
        std::lock_guard<std::mutex> lock(mu_);
        inFlight_--;
        calls_.push_back(call);
      }
      if (answered) {
        message["content"] = "done " + std::to_string(call.event);
      } else {
        message = {{"role", "assistant"},
                   {"content", nullptr},
                   {"tool_calls", json::array({{{"id", "call_1"},
                                                {"type", "function"},
                                                {"function", {{"name", "lookup"}, {"arguments", "{}"}}}}})}};
        finish = "tool_calls";
      }
    }
    json out = {{"id", "chatcmpl-1"},
                {"object", "chat.completion"},
                {"created", 1700000000},
                {"model", "test-model"},
                {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
                {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
    res.set_content(out.dump(), "application/json");
  }

  const std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  FakeServer server_;
};

TEST(WorkersE2ETest, EightWorkersKeepUpWithFiveEventsASecondUnderASlowModel) {
  constexpr int kEvents = 20;
  constexpr int kWorkers = 8;
  FakePlatform platform;
  const std::string taskURI = "tev://events/taskCreated";
  const std::string messageURI = "tev://events/messageAdded";
  platform.SetResources(json::array({{{"uri", taskURI}, {"name", "Task created"}},
                                     {{"uri", messageURI}, {"name", "Message added"}}}));
  SlowChat chat(1000ms);
  std::map<std::string, std::string> env =
      AgentEnvironment(platform.URL(), chat.BaseURL(), {{"TEV_WORKERS", std::to_string(kWorkers)}});
  AgentProcess p(BuildPath("tev-agent"), env);
  ASSERT_TRUE(p.WaitForLine("Listening for events.", 30s)) << ::testing::PrintToString(p.Texts());
  EXPECT_TRUE(p.WaitForLine("Agent queue processor started with 8 workers", 1s));

  // Ten ids, each twice: the second of an id comes while the first may still run.
  const auto first = Clock::now();
  for (int i = 0; i < kEvents; i++) {
    std::this_thread::sleep_until(first + i * 200ms);
    const std::string contents = R"({"id":"t)" + std::to_string(i % 10) + R"(","n":)" + std::to_string(i) + "}";
    platform.SendResourceUpdated(i % 3 == 0 ? messageURI : taskURI, contents);
  }
  const auto bound = testing::kSanitized ? 20s : 8s;
  const bool answered = testing::Eventually([&] { return p.Count("Agent response: done") == kEvents; }, bound + 2s);
  const auto took = Clock::now() - first;
  ASSERT_TRUE(answered) << ::testing::PrintToString(p.Texts());
  ::testing::Test::RecordProperty("answered_ms",
                                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LE(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(p.Count("dropping event"), 0u);

  EXPECT_LE(chat.MaxInFlight(), kWorkers);
  // Twenty events of two seconds each at five a second keep more than eight busy.
  EXPECT_GE(chat.MaxInFlight(), testing::kSanitized ? 4 : kWorkers);

  // Each event's two requests, and for each id its events in arrival order, never overlapping.
  std::map<int, std::pair<Clock::time_point, Clock::time_point>> span;
  std::map<int, int> requests;
  std::map<std::string, std::vector<int>> byID;
  for (const SlowChat::Call& c : chat.Calls()) {
    ASSERT_GE(c.event, 0);
    auto [it, fresh] = span.try_emplace(c.event, c.start, c.end);
    if (!fresh) {
      it->second.first = std::min(it->second.first, c.start);
      it->second.second = std::max(it->second.second, c.end);
    }
    if (requests[c.event]++ == 0) byID[c.id].push_back(c.event);
  }
  ASSERT_EQ(span.size(), static_cast<size_t>(kEvents));
  for (const auto& [event, n] : requests) EXPECT_EQ(n, 2) << "event " << event;
  for (auto& [id, events] : byID) {
    SCOPED_TRACE(id);
    std::sort(events.begin(), events.end(), [&](int a, int b) { return span[a].first < span[b].first; });
    ASSERT_EQ(events.size(), 2u);
    EXPECT_LT(events[0], events[1]) << "started out of arrival order";
    EXPECT_LE(span[events[0]].second, span[events[1]].first) << "events of one id overlapped";
  }

  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(10s), 0);
  EXPECT_EQ(p.Count("Discarded"), 0u);
}

}  // namespace
}  // namespace tev
