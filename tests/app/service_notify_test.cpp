#include "app/service_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "notify_socket.h"

namespace tev {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;

class ServiceNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NOTIFY_SOCKET", socket.Path().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "100000", 1);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
  }
  NotifySocket socket;
};

TEST_F(ServiceNotifierTest, PingsStopOnceALoopStopsComingRound) {
  Heartbeat loop;
  ServiceNotifier notifier;
  ASSERT_TRUE(notifier.Active());
  notifier.Ready("listening", {{&loop, 300ms}});
  ASSERT_TRUE(socket.WaitForCount("WATCHDOG=1", 3, 2s)) << ::testing::PrintToString(socket.Messages());
  // No beat from here on: within the stall and a ping interval the pings end.
  std::this_thread::sleep_for(500ms);
  size_t pings = socket.Count("WATCHDOG=1");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(socket.Count("WATCHDOG=1"), pings) << ::testing::PrintToString(socket.Messages());
  // A beat brings them back.
  loop.Beat();
  EXPECT_TRUE(socket.WaitForCount("WATCHDOG=1", pings + 1, 1s));
}

TEST_F(ServiceNotifierTest, AFloodOfStatusChangesEndsWithTheLastOne) {
  ServiceNotifier notifier;
  int queued = 0;
  notifier.SetDetail([&queued](const std::string& state) {
    return state == "listening" ? ", " + std::to_string(queued) + " events queued" : std::string();
  });
  notifier.SetStatus("connecting");
  ASSERT_TRUE(socket.WaitFor("STATUS=connecting", 1s));
  notifier.Ready("listening", {});
  for (int i = 1; i <= 200; i++) {
    notifier.SetStatus(i % 2 ? "resuming in 1s" : "listening");
  }
  notifier.SetStatus("resuming in 2s");
  std::this_thread::sleep_for(300ms);
  // Within the first second after READY nothing more goes out...
  EXPECT_EQ(socket.Count("STATUS="), 2u) << ::testing::PrintToString(socket.Messages());
  // ...then the state as it is by then, once, and none of those in between.
  EXPECT_TRUE(socket.WaitFor("STATUS=resuming in 2s", 2s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(socket.Count("STATUS=resuming"), 1u) << ::testing::PrintToString(socket.Messages());
  notifier.SetDetail(nullptr);
  notifier.Stopping();
  EXPECT_TRUE(socket.WaitFor("STOPPING=1", 1s));
}

TEST(ServiceNotifierOffTest, WithoutASocketNothingStarts) {
  ::unsetenv("NOTIFY_SOCKET");
  ServiceNotifier notifier;
  EXPECT_FALSE(notifier.Active());
  notifier.Ready("listening", {});
  notifier.SetStatus("connecting");
  notifier.Stopping();
}

}  // namespace
}  // namespace tev
