/*
 * Checks how a Coalescer groups noted keys into runs and what Stop does to a pending one. The work
 * callback appends the keys it is handed to a shared list under the fixture's mutex, then blocks
 * for as long as a test holds it; the test body polls copies of that list to see runs arrive.
 */
#include "base/coalescer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

class CoalescerTest : public ::testing::Test {
 protected:
  std::vector<std::set<std::string>> runs() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  // The batch is stored before the wait, so a test sees the run through runs() while the work is
  // still blocked. The wait releases mu, without which runs() could not get in.
  Coalescer::Work record() {
    return [this](std::set<std::string> keys) {
      std::unique_lock<std::mutex> lock(mu);
      seen.push_back(std::move(keys));
      cv.notify_all();
      // A test may hold the work here, to note keys while it runs.
      cv.wait(lock, [this] { return !hold; });
    };
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::set<std::string>> seen;
  bool hold = false;
};

TEST_F(CoalescerTest, ABurstGivesOneRunWithEveryKeyAndALaterNoteAnother) {
  Coalescer c(50ms, record());
  for (int i = 0; i < 20; i++) c.Note(i % 2 ? "a" : "b");
  ASSERT_TRUE(testing::Eventually([&] { return runs().size() == 1; }));
  // Twice the 50 ms delay, so a stray second run from the same burst would show up in the
  // comparison below.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs(), (std::vector<std::set<std::string>>{{"a", "b"}}));

  // Noted while a run is in progress: the key waits for a run of its own.
  {
    std::lock_guard<std::mutex> lock(mu);
    hold = true;
  }
  c.Note("c");
  ASSERT_TRUE(testing::Eventually([&] { return runs().size() == 2; }));
  c.Note("d");
  {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
  }
  // The blocked work rechecks hold only when woken.
  cv.notify_all();
  ASSERT_TRUE(testing::Eventually([&] { return runs().size() == 3; }));
  EXPECT_EQ(runs()[2], std::set<std::string>{"d"});
}

TEST_F(CoalescerTest, StopDuringTheDelayRunsNothingAndDoesNotWaitItOut) {
  Coalescer c(10s, record());
  c.Note("a");
  auto start = std::chrono::steady_clock::now();
  c.Stop();
  // Far below the 10 s delay, so a Stop that sat the delay out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  c.Note("b");
  c.Stop();
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(c.Halted());
}

}  // namespace
}  // namespace tev
