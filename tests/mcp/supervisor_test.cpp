// The restart back-off of a supervised server.
#include <gtest/gtest.h>

#include "mcp/supervisor.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

TEST(RestartBackoffTest, DoublesToItsMaximumAndResetsAfterAHealthyRun) {
  RestartBackoff backoff(Supervision{});
  std::vector<std::chrono::nanoseconds> got;
  for (int i = 0; i < 11; i++) got.push_back(backoff.Next(0s));
  const std::vector<std::chrono::nanoseconds> want{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  EXPECT_EQ(got, want);
  // A run just short of the reset keeps climbing; one that reaches it starts over.
  EXPECT_EQ(backoff.Next(59s), 300s);
  EXPECT_EQ(backoff.Next(60s), 1s);
  EXPECT_EQ(backoff.Next(0s), 2s);
}

TEST(RestartBackoffTest, MaximumBelowTheDoubleIsKeptExactly) {
  RestartBackoff backoff(Supervision{10ms, 25ms, 1s});
  EXPECT_EQ(backoff.Next(0s), 10ms);
  EXPECT_EQ(backoff.Next(0s), 20ms);
  EXPECT_EQ(backoff.Next(0s), 25ms);
  EXPECT_EQ(backoff.Next(0s), 25ms);
}

}  // namespace
}  // namespace tev
