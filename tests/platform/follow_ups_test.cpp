#include "platform/follow_ups.h"

#include <gtest/gtest.h>

namespace tev {
namespace {

// A change of the list adds to the session it began in; once a resumed session
// replaced the set, what an older listing found is left out.
TEST(SubscriptionsTest, AListingOfAnOlderSessionChangesNothing) {
  Subscriptions subs;
  const uint64_t first = subs.Reset({"a", "b"});
  EXPECT_EQ(subs.Missing(first, {"a", "c", "b", "c"}), (std::vector<std::string>{"c"}));

  const uint64_t second = subs.Reset({"a"});
  EXPECT_NE(first, second);
  EXPECT_EQ(subs.Session(), second);
  EXPECT_TRUE(subs.Missing(first, {"a", "z"}).empty());
  subs.Update(first, {"a", "z"}, {"z"});
  EXPECT_EQ(subs.URIs(), std::set<std::string>{"a"});

  // What left the list leaves the set, so that it is subscribed again when it returns.
  subs.Update(second, {"c"}, {"c"});
  EXPECT_EQ(subs.URIs(), std::set<std::string>{"c"});
  EXPECT_EQ(subs.Missing(second, {"a", "c"}), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace tev
