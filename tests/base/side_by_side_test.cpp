#include "base/side_by_side.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace tev {
namespace {

// Later jobs finish first, yet each is reported after those before it.
TEST(SideBySideTest, FinishedComesInListOrderWhateverOrderTheWorkEnds) {
  std::mutex mu;
  std::vector<size_t> ended, reported;
  RunSideBySide(
      4, 4,
      [&](size_t i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40 * (4 - i)));
        std::lock_guard<std::mutex> lock(mu);
        ended.push_back(i);
      },
      [&](size_t i) { reported.push_back(i); });
  EXPECT_EQ(ended, (std::vector<size_t>{3, 2, 1, 0}));
  EXPECT_EQ(reported, (std::vector<size_t>{0, 1, 2, 3}));
}

// A job is reported as soon as it and those before it are done, not at the end.
TEST(SideBySideTest, AJobIsReportedWhileALaterOneStillRuns) {
  std::atomic<bool> lastDone{false};
  std::vector<bool> lastDoneWhenReported;
  RunSideBySide(
      2, 2,
      [&](size_t i) {
        if (i == 1) {
          std::this_thread::sleep_for(300ms);
          lastDone = true;
        }
      },
      [&](size_t) { lastDoneWhenReported.push_back(lastDone.load()); });
  EXPECT_EQ(lastDoneWhenReported, (std::vector<bool>{false, true}));
}

TEST(SideBySideTest, NoMoreThanTheBoundRunAtOnce) {
  struct Case {
    size_t count, maxThreads, wantPeak;
  };
  const std::vector<Case> cases = {
      {17, 16, 16},  // one past the bound waits for a place
      {16, 16, 16},
      {5, 16, 5},
      {3, 1, 1},
      {3, 0, 1},  // no bound given still runs the jobs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " jobs, " << c.maxThreads << " at once");
    std::atomic<size_t> running{0}, peak{0};
    std::vector<size_t> reported;
    RunSideBySide(
        c.count, c.maxThreads,
        [&](size_t) {
          size_t now = ++running;
          size_t seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(200ms);
          --running;
        },
        [&](size_t i) { reported.push_back(i); });
    EXPECT_EQ(peak.load(), c.wantPeak);
    EXPECT_EQ(reported.size(), c.count);
  }
}

TEST(SideBySideTest, NoJobsCallsNothing) {
  bool called = false;
  RunSideBySide(0, 4, [&](size_t) { called = true; }, [&](size_t) { called = true; });
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tev
