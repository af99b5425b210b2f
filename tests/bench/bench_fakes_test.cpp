// The bench's own pieces: a run's directory goes with its section, a child is
// reaped, and the fakes' delays are per request, so that an agent which keeps
// several requests in flight is measured as such.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../bench/child_process.h"
#include "../../bench/fake_services.h"
#include "test_util.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(TempDirTest, GoesWithItsContentsUnlessKept) {
  // Only "1" among these values keeps the directory; unset, empty and "0" all remove it.
  struct Case {
    const char* keep;
    bool kept;
  } cases[] = {{nullptr, false}, {"0", false}, {"", false}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep ? c.keep : "(unset)");
    tev::testing::ScopedEnv keep("TEV_BENCH_KEEP", c.keep);
    std::string path;
    // Capturing starts before the directory is made and ends after its scope, so it includes what
    // the destructor prints. The path must appear there exactly when the directory is kept.
    testing::internal::CaptureStderr();
    {
      TempDir dir;
      path = dir.path();
      ASSERT_EQ(path.rfind("/tmp/tev-bench-", 0), 0u) << path;
      // A nested directory with a file in it makes sure that removal is recursive.
      std::filesystem::create_directories(path + "/sub");
      std::ofstream(path + "/agent.log") << "a log line\n";
      std::ofstream(path + "/sub/replay") << "a recording\n";
    }
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::filesystem::exists(path), c.kept);
    EXPECT_EQ(said.find(path) != std::string::npos, c.kept) << said;
    if (c.kept) std::filesystem::remove_all(path);
  }
}

TEST(ChildTest, StopEndsAndReapsIt) {
  // The sleep lasts far longer than the 3s allowed below, so Stop cannot pass by waiting for a
  // natural end.
  Child child({"/bin/sleep", "30"}, {{"PATH", "/usr/bin:/bin"}}, "/dev/null");
  const pid_t pid = child.pid();
  ASSERT_GT(pid, 0);
  auto start = Clock::now();
  child.Stop();
  EXPECT_LT(Clock::now() - start, 3s);
  // Reaped, not a zombie: the id names no process any more.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A tool turn carries a message with the role "tool"; the other body has no messages at all.
std::string chatBody(bool toolTurn) {
  return toolTurn ? R"({"messages":[{"role":"tool","content":"x"}],"tools":[]})" : R"({"messages":[],"tools":[]})";
}

TEST(ModelTest, ThinksPerRequestAndCountsWhatWaited) {
  constexpr auto kDelay = 300ms;
  Model model(true, kDelay, 16);
  std::vector<std::thread> clients;
  std::mutex mu;
  std::vector<Clock::duration> took;
  std::atomic<int> failed{0};
  auto start = Clock::now();
  for (int i = 0; i < 3; i++) {
    // i is captured by value because the loop variable changes while the threads run. Each thread
    // has its own client, so the requests do not queue behind one connection.
    clients.emplace_back([&, i] {
      httplib::Client cli(model.URL());
      auto t0 = Clock::now();
      auto res = cli.Post("/v1/chat/completions", chatBody(i == 0), "application/json");
      if (!res || res->status != 200) failed++;
      std::lock_guard<std::mutex> lock(mu);
      took.push_back(Clock::now() - t0);
    });
  }
  for (auto& t : clients) t.join();
  auto all = Clock::now() - start;
  EXPECT_EQ(failed, 0);
  // Every request waits its own 300ms. One after another the three would need 900ms, so finishing
  // below 600ms shows that the delays overlap.
  for (auto d : took) EXPECT_GE(d, kDelay);
  // Side by side, not one after another.
  EXPECT_LT(all, 2 * kDelay);
  EXPECT_EQ(model.PeakInFlight(), 3u);
  EXPECT_EQ(model.Count(), 3u);
  // Only request 0 was a tool turn, so one of the three counts as answered.
  EXPECT_EQ(model.Answered(), 1u);
}

TEST(ModelTest, GoesPromptlyWhileARequestThinks) {
  // The optional lets the test destroy the model at a chosen moment, while a request is in flight.
  std::optional<Model> model;
  model.emplace(true, 30s, 4);
  // The URL is copied into the closure so that the thread never touches the model, which goes away
  // underneath it.
  std::thread client([url = model->URL()] {
    httplib::Client cli(url);
    // Longer than the model's 30s delay, so the client does not give up first.
    cli.set_read_timeout(40s);
    (void)cli.Post("/v1/chat/completions", chatBody(false), "application/json");
  });
  while (model->PeakInFlight() == 0) std::this_thread::sleep_for(1ms);
  auto start = Clock::now();
  model.reset();
  // Well below 30s, so the destructor has to cut the delay short instead of waiting it out.
  EXPECT_LT(Clock::now() - start, 5s);
  client.join();
}

// Reads the platform's stream until `want` message frames have come.
std::vector<std::string> readFrames(const std::string& url, size_t want, std::string& endpoint) {
  std::vector<std::string> frames;
  std::string buffer;
  httplib::Client cli(url);
  // If the stream falls silent for this long, Get gives up and fewer frames come back, so callers
  // check the count.
  cli.set_read_timeout(5s);
  (void)cli.Get("/mcp", [&](const char* data, size_t n) {
    buffer.append(data, n);
    // A chunk may hold part of a frame or several. A blank line ends each one, and an unfinished
    // rest stays in buffer for the next call.
    for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
      std::string frame = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      // The endpoint event goes to the out parameter and does not count towards want.
      if (frame.rfind("event: endpoint", 0) == 0)
        endpoint = frame.substr(frame.find("data: ") + 6);
      else
        frames.push_back(frame);
    }
    // Returning false makes httplib end the request; otherwise Get would go on reading the open
    // stream.
    return frames.size() < want;
  });
  return frames;
}

TEST(PlatformTest, AnswersSubscriptionsLateInTheirOrderWithoutHoldingThePost) {
  constexpr auto kDelay = 200ms;
  Platform platform(PlatformShape{.resources = 3, .subscribeDelay = kDelay});
  std::string endpoint;
  std::vector<std::string> frames;
  // frames and endpoint belong to this thread until the join, and are read only after it.
  std::thread reader([&] { frames = readFrames(platform.URL(), 3, endpoint); });
  while (platform.Streams() == 0) std::this_thread::sleep_for(1ms);
  auto opened = Clock::now();
  // The endpoint event is the first thing on the stream; session 1 is ours.
  httplib::Client cli(platform.URL());
  for (int id = 1; id <= 3; id++) {
    auto t0 = Clock::now();
    auto res = cli.Post("/mcp/message?sessionId=1",
                        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                            R"(,"method":"resources/subscribe","params":{"uri":"tev://bench/resource-1"}})",
                        "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202);
    // The POST is acknowledged with 202 before the delay is over; the actual reply arrives later
    // on the stream.
    EXPECT_LT(Clock::now() - t0, kDelay);
  }
  reader.join();
  auto done = Clock::now();
  ASSERT_EQ(frames.size(), 3u);
  for (int id = 1; id <= 3; id++)
    EXPECT_NE(frames[id - 1].find(R"("id":)" + std::to_string(id) + R"(,"result":{})"), std::string::npos)
        << frames[id - 1];
  EXPECT_GE(done - opened, kDelay);
  // Three delays in a row would take at least 600ms, so staying below that shows that the
  // subscriptions wait together.
  EXPECT_LT(done - opened, 3 * kDelay);
  SubscribeTimes sub = platform.Subscriptions();
  EXPECT_EQ(sub.answered, 3u);
  EXPECT_EQ(sub.peakWaiting, 3u);
  EXPECT_GE(sub.lastAnswered - sub.streamOpened, kDelay);
}

TEST(PlatformTest, ListsTheResourcesItWasGiven) {
  struct Case {
    size_t resources;
    // The first entry is the events URI and the rest are numbered by position, so a list of 1000
    // ends at resource-999.
    std::string last;
  } cases[] = {{1, "tev://events/taskCreated"}, {1000, "tev://bench/resource-999"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resources);
    Platform platform(PlatformShape{.resources = c.resources});
    std::string endpoint;
    std::vector<std::string> frames;
    // Each case has a fresh platform, so this stream is session 1 again.
    std::thread reader([&] { frames = readFrames(platform.URL(), 1, endpoint); });
    while (platform.Streams() == 0) std::this_thread::sleep_for(1ms);
    httplib::Client cli(platform.URL());
    auto res = cli.Post("/mcp/message?sessionId=1", R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
                        "application/json");
    ASSERT_TRUE(res);
    reader.join();
    ASSERT_EQ(frames.size(), 1u);
    // The JSON starts after the six characters of "data: ".
    auto body = nlohmann::json::parse(frames[0].substr(frames[0].find("data: ") + 6));
    const auto& list = body["result"]["resources"];
    ASSERT_EQ(list.size(), c.resources);
    EXPECT_EQ(list[0]["uri"], "tev://events/taskCreated");
    EXPECT_EQ(list.back()["uri"], c.last);
  }
}

}  // namespace
}  // namespace bench
