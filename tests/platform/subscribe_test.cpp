// Subscribing to the platform's resources several at once: the answers may come
// in any order, the lines and the requests keep the list's.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "fake_platform.h"
#include "mcp/client.h"
#include "platform/session.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::FakePlatform;
using testing::LogCapture;

std::string uriOf(size_t i) { return "tev://r/" + std::to_string(i); }

json resources(size_t n) {
  json list = json::array();
  for (size_t i = 0; i < n; i++) list.push_back({{"uri", uriOf(i)}, {"name", "r"}});
  return list;
}

class SubscribeTest : public ::testing::Test {
 protected:
  void connect() {
    PlatformOptions options;
    options.account = {platform.URL(), "agent@tev.test", "pw"};
    session = std::make_unique<PlatformSession>(options);
    ASSERT_TRUE(session->Login().ok());
    ASSERT_TRUE(session->Connect().ok());
    ASSERT_TRUE(session->Initialize().ok());
    log.Clear();
  }
  // The uris of the subscriptions as they were POSTed, and whether their ids rose in that order.
  std::vector<std::string> posted(bool* idsRise) {
    std::vector<std::string> uris;
    int64_t last = 0;
    *idsRise = true;
    for (const json& m : platform.Messages()) {
      if (!m.is_object() || m.value("method", "") != "resources/subscribe") continue;
      uris.push_back(m["params"]["uri"].get<std::string>());
      if (m["id"].get<int64_t>() <= last) *idsRise = false;
      last = m["id"].get<int64_t>();
    }
    return uris;
  }

  FakePlatform platform;
  LogCapture log;
  std::unique_ptr<PlatformSession> session;
};

TEST_F(SubscribeTest, ManyResourcesAreSubscribedSeveralAtOnceInListOrder) {
  const size_t n = 2000;
  platform.SetResources(resources(n));
  // One at a time, this takes at least 2000 x 2 ms = 4 s.
  platform.SetSubscribeDelay([](const std::string&) { return 2ms; });
  connect();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(session->Subscribe().ok());
  const auto took = std::chrono::steady_clock::now() - start;
  if (!testing::kSanitized) {
    EXPECT_LT(took, 1500ms);
  }
  EXPECT_LE(platform.PeakSubscribesInFlight(), 8u);
  EXPECT_GT(platform.PeakSubscribesInFlight(), 1u);

  std::vector<std::string> want = {"Subscribing to TEV resources..."};
  std::vector<std::string> uris;
  for (size_t i = 0; i < n; i++) uris.push_back(uriOf(i));
  want.push_back("Available resources: [" + [&] {
    std::string all;
    for (const auto& u : uris) all += (all.empty() ? "" : " ") + u;
    return all;
  }() + "]");
  for (const auto& u : uris) want.push_back("  Subscribed to: " + u);
  EXPECT_EQ(log.Lines(), want);
  EXPECT_EQ(session->Subscribed(), std::set<std::string>(uris.begin(), uris.end()));
  bool idsRise = false;
  EXPECT_EQ(posted(&idsRise), uris);
  EXPECT_TRUE(idsRise);
}

// The first answers come last, and one in the middle is an error: each line
// still comes at its resource's place, the warning right after its own.
TEST_F(SubscribeTest, LinesKeepListOrderWhateverOrderTheAnswersComeIn) {
  const size_t n = 20;
  platform.SetResources(resources(n));
  platform.SetSubscribeDelay([](const std::string& uri) { return uri == uriOf(0) || uri == uriOf(9) ? 80ms : 1ms; });
  platform.SetHandler([](const std::string& method, const json& params, const json& id) -> std::optional<json> {
    if (id.is_null()) return std::nullopt;
    if (method == "initialize")
      return FakePlatform::ResultFor(id, {{"protocolVersion", "2024-11-05"},
                                          {"serverInfo", {{"name", "T"}, {"version", "1"}}}});
    if (method == "resources/list") return FakePlatform::ResultFor(id, {{"resources", resources(n)}});
    if (method == "resources/subscribe" && params["uri"] == uriOf(10))
      return FakePlatform::ErrorFor(id, -32000, "not today");
    return FakePlatform::ResultFor(id, json::object());
  });
  connect();
  ASSERT_TRUE(session->Subscribe().ok());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2 + n + 1);
  std::vector<std::string> want;
  std::set<std::string> subscribed;
  for (size_t i = 0; i < n; i++) {
    want.push_back("  Subscribed to: " + uriOf(i));
    if (i == 10) {
      want.push_back("Warning: Failed to subscribe to " + uriOf(i) + ": RPC error -32000: not today");
    } else {
      subscribed.insert(uriOf(i));
    }
  }
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), want);
  EXPECT_EQ(session->Subscribed(), subscribed);
  bool idsRise = false;
  EXPECT_EQ(posted(&idsRise).size(), n);
  EXPECT_TRUE(idsRise);
}

// Closing the client while subscriptions wait for answers that never come ends
// each of them at once: none waits out its time-out.
TEST_F(SubscribeTest, ClosingTheClientEndsEveryWaitingSubscriptionAtOnce) {
  const size_t n = 30;
  platform.SetResources(resources(n));
  platform.SetSubscribeDelay([](const std::string&) { return 60s; });
  connect();
  auto subscribing = std::async(std::launch::async, [&] { return session->Subscribe(); });
  ASSERT_TRUE(testing::Eventually([&] { return platform.PeakSubscribesInFlight() == kMaxSubscriptionsInFlight; }));
  const auto start = std::chrono::steady_clock::now();
  (void)session->Client()->Close();
  ASSERT_EQ(subscribing.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(subscribing.get().ok());
  EXPECT_EQ(log.Count("  Subscribed to: "), n);
  EXPECT_EQ(log.Count("Warning: Failed to subscribe to "), n);
  EXPECT_TRUE(session->Subscribed().empty());
}

}  // namespace
}  // namespace tev
