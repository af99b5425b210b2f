#include "base/heartbeat.h"

#include <gtest/gtest.h>

namespace tev {
namespace {

using namespace std::chrono_literals;

TEST(HeartbeatTest, FreshWhileWaitingOrComingRoundWithinTheStall) {
  Heartbeat h;
  auto now = Heartbeat::Clock::now();
  EXPECT_TRUE(h.Fresh(now, 1s));
  // Long after the last beat the loop counts as stuck in its own work...
  EXPECT_FALSE(h.Fresh(now + 2s, 1s));
  {
    // ...unless it is waiting, for however long.
    Heartbeat::Waiting waiting(h);
    EXPECT_TRUE(h.Fresh(now + 1h, 1s));
  }
  // The end of a wait counts as a beat.
  EXPECT_TRUE(h.Fresh(Heartbeat::Clock::now() + 500ms, 1s));
  h.Beat();
  EXPECT_TRUE(h.Fresh(Heartbeat::Clock::now(), 1s));
  // An unbounded stall never goes stale.
  EXPECT_TRUE(h.Fresh(Heartbeat::Clock::now() + 24h, Heartbeat::Clock::duration::max()));
}

TEST(HeartbeatTest, AnEndedLoopIsNeverFresh) {
  Heartbeat h;
  Heartbeat::Waiting waiting(h);
  h.End();
  EXPECT_FALSE(h.Fresh(Heartbeat::Clock::now(), 1h));
}

}  // namespace
}  // namespace tev
