// Subscriptions waited for several at once over a transport whose answers come
// inside their sends, where a request in turn may meet an expired session.
#include "mcp/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "fake_streamable.h"
#include "mcp/streamable_transport.h"
#include "test_util.h"

namespace tev {
namespace {

using testing::FakeStreamable;

TEST(ClientSubscribeTest, AnExpiredSessionIsRenewedOnceAndEverySubscriptionRepeatedInOrder) {
  FakeStreamable fake;
  auto client = NewStreamableClient("remote", fake.URL(), {}, StreamableOptions{});
  ASSERT_TRUE(client->Initialize().ok());
  fake.Expire();
  std::vector<std::string> uris;
  for (int i = 0; i < 20; i++) uris.push_back("tev://r/" + std::to_string(i));
  std::vector<size_t> order;
  // This server knows no subscriptions: its refusal shows that the request reached it.
  client->SubscribeResources(uris, [&](size_t i, const Status& st) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "RPC error -32601: Method not found") << uris[i];
    order.push_back(i);
  });
  std::vector<size_t> want(uris.size());
  for (size_t i = 0; i < want.size(); i++) want[i] = i;
  EXPECT_EQ(order, want);

  // The first request finds the session expired, and the ones after it wait for
  // the renewal: one initialize, and every request repeated or sent on the new session.
  size_t initializes = 0;
  std::vector<std::string> renewed;
  for (const auto& s : fake.Requests()) {
    if (s.method == "initialize") initializes++;
    if (s.method == "resources/subscribe" && s.Header("Mcp-Session-Id") == "session-2")
      renewed.push_back(json::parse(s.body)["params"]["uri"].get<std::string>());
  }
  EXPECT_EQ(initializes, 2u);
  EXPECT_EQ(renewed, uris);
  EXPECT_TRUE(client->Close().ok());
}

TEST(ClientSubscribeTest, NoResourcesSendNothing) {
  FakeStreamable fake;
  auto client = NewStreamableClient("remote", fake.URL(), {}, StreamableOptions{});
  ASSERT_TRUE(client->Initialize().ok());
  size_t called = 0;
  client->SubscribeResources({}, [&](size_t, const Status&) { called++; });
  EXPECT_EQ(called, 0u);
  EXPECT_EQ(fake.Methods(), (std::vector<std::string>{"initialize", "notifications/initialized"}));
  EXPECT_TRUE(client->Close().ok());
}

}  // namespace
}  // namespace tev
