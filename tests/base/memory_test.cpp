/*
 * Drives a MemoryPolicy by hand with a callback that counts releases, to pin down when memory is
 * given back at once, when that waits for idle time and when nothing happens. A run is a series of
 * EventEnded calls closed by WorkerWaits, which returns the idle time after which a pending
 * release is due, or nothing if none is pending; WorkerIdle then carries it out. The end of
 * start-up and a large drained burst of notifications release directly.
 */
#include "base/memory.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tev {
namespace {

using namespace std::chrono_literals;

// The worker's side of the policy: runs of events, each ended by WorkerWaits.
TEST(MemoryPolicyTest, AfterARunTheWorkerGivesMemoryBackAtOnceLaterOrNot) {
  constexpr size_t kLarge = MemoryPolicy::kLargeEventBytes;
  // The two limits differ: exactly kLargeEventBytes already counts as large, while exactly
  // kLongRun events are not yet a long run. When a run is both long and large, the immediate
  // release covers it and nothing is left due.
  struct Case {
    const char* name;
    std::chrono::milliseconds idleRelease;
    std::vector<size_t> events;  // the bytes each event of the run handled
    int releasesNow;
    std::optional<std::chrono::milliseconds> due;
  } cases[] = {
      {"a small event", 100ms, {10}, 0, std::nullopt},
      {"just under large", 100ms, {kLarge - 1}, 0, std::nullopt},
      {"a large event waits for the idle time", 100ms, {kLarge}, 0, 100ms},
      {"a large event among small ones", 100ms, {10, kLarge, 10}, 0, 100ms},
      {"a large event with no idle time goes at once", 0ms, {kLarge}, 1, std::nullopt},
      {"a run as long as the limit", 100ms, std::vector<size_t>(MemoryPolicy::kLongRun, 10), 0, std::nullopt},
      {"a run longer than the limit", 100ms, std::vector<size_t>(MemoryPolicy::kLongRun + 1, 10), 1, std::nullopt},
      {"a long run with a large event", 100ms, std::vector<size_t>(MemoryPolicy::kLongRun + 1, kLarge), 1,
       std::nullopt},
      {"no event", 100ms, {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int releases = 0;
    MemoryPolicy policy(c.idleRelease, [&] { releases++; });
    for (size_t bytes : c.events) policy.EventEnded(bytes);
    EXPECT_EQ(policy.WorkerWaits(), c.due);
    EXPECT_EQ(releases, c.releasesNow);
    policy.WorkerIdle();
    EXPECT_EQ(releases, c.releasesNow + (c.due ? 1 : 0)) << "idle gives back only what waited for it";
  }
}

// A large event's release waits through later small runs until the worker is
// idle, and happens once.
TEST(MemoryPolicyTest, APendingReleaseOutlivesSmallRunsAndHappensOnce) {
  int releases = 0;
  MemoryPolicy policy(100ms, [&] { releases++; });
  policy.EventEnded(MemoryPolicy::kLargeEventBytes);
  EXPECT_EQ(policy.WorkerWaits(), 100ms);
  policy.EventEnded(10);
  EXPECT_EQ(policy.WorkerWaits(), 100ms) << "a small event came before the worker was idle";
  policy.WorkerIdle();
  // The second call finds nothing pending and must not release again.
  policy.WorkerIdle();
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(policy.WorkerWaits(), std::nullopt) << "the sizes start afresh after each run";
}

TEST(MemoryPolicyTest, StartUpAndBurstsOfNotifications) {
  int releases = 0;
  MemoryPolicy policy(100ms, [&] { releases++; });
  policy.StartUpEnded();
  EXPECT_EQ(releases, 1);
  // One item below kBurstItems leaves the count alone; the bound itself releases.
  policy.NotificationsDrained(MemoryPolicy::kBurstItems - 1);
  EXPECT_EQ(releases, 1);
  policy.NotificationsDrained(MemoryPolicy::kBurstItems);
  EXPECT_EQ(releases, 2);
}

}  // namespace
}  // namespace tev
