#include "platform/backoff.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace std::chrono_literals;

namespace tev {
namespace {

TEST(BackoffTest, DoublesFromTheConfiguredDelayWithinTheBoundsLessItsJitter) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    nanoseconds delay, floor, cap;
    double random;
    std::vector<nanoseconds> want;
  } cases[] = {
      {"no jitter", 5s, 1s, 5min, 0.0, {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}},
      {"most jitter, whole milliseconds", 5s, 1s, 5min, 0.999, {4501ms, 9001ms, 18002ms, 36004ms}},
      {"half of the most", 5s, 1s, 5min, 0.5, {4750ms, 9500ms, 19s, 38s, 76s, 152s, 285s, 285s}},
      {"zero delay starts at the floor", 0s, 1s, 5min, 0.0, {1s, 2s, 4s}},
      {"negative delay starts at the floor", -3s, 1s, 5min, 0.0, {1s, 2s}},
      {"jitter never goes below the floor", 1s, 1s, 5min, 0.999, {1s, 1801ms, 3601ms}},
      {"a delay above the cap is the cap", 400s, 1s, 5min, 0.0, {300s, 300s}},
      {"the largest configurable delay", std::chrono::seconds(9223372036), 1s, 5min, 0.0, {300s, 300s}},
      {"millisecond bounds", 0s, 10ms, 50ms, 0.0, {10ms, 20ms, 40ms, 50ms, 50ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b(c.delay, c.floor, c.cap, [&] { return c.random; });
    std::vector<nanoseconds> got;
    for (size_t i = 0; i < c.want.size(); i++) got.push_back(b.Next());
    EXPECT_EQ(got, c.want);
  }
}

TEST(BackoffTest, DefaultJitterStaysWithinATenthAndVaries) {
  std::set<std::chrono::nanoseconds> seen;
  for (int i = 0; i < 200; i++) {
    Backoff b(10s, kMinResumeDelay, kMaxResumeDelay);
    auto d = b.Next();
    EXPECT_LE(d, 10s);
    EXPECT_GT(d, 9s);
    EXPECT_EQ(d % 1ms, 0ns);
    seen.insert(d);
  }
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace tev
