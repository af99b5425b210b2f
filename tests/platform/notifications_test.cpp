#include "platform/notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/json.h"
#include "base/sync.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::LogCapture;

TEST(NotificationTest, RawItemsToLinesAndEvents) {
  struct Case {
    std::string item;
    const char* line;  // nullptr: no line
    bool queued;
    const char* uri;
    const char* data;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"tev://taskCreated","contents":{"uri":"x","text":"{\"id\":1}"}}})",
       "Received event from tev://taskCreated", true, "tev://taskCreated", R"({"id":1})"},
      {R"({"method":"notifications/resources/updated","params":{"uri":"u","contents":{}}})", "Received event from u",
       true, "u", ""},
      {R"({"method":"notifications/resources/updated","params":{"uri":"u","contents":{"text":5}}})",
       "Received event from u", true, "u", ""},
      {R"({"method":"notifications/resources/updated","params":{"uri":7,"contents":{"text":"t"}}})",
       "Received event from ", true, "", "t"},
      {R"({"method":"notifications/resources/updated","params":{"contents":{"text":"t"}}})", "Received event from ",
       true, "", "t"},
      {R"({"method":"notifications/resources/updated","params":{"uri":"u","contents":[]}})",
       "Invalid notification contents", false, "", ""},
      {R"({"method":"notifications/resources/updated","params":{"uri":"u"}})", "Invalid notification contents", false,
       "", ""},
      {R"({"method":"notifications/resources/updated","params":[1]})", "Invalid notification params", false, "", ""},
      {R"({"method":"notifications/resources/updated"})", "Invalid notification params", false, "", ""},
      {R"({"method":"notifications/resources/list_changed"})", nullptr, false, "", ""},
      {R"({"method":5})", "Failed to parse notification: ", false, "", ""},
      {"/mcp/message?sessionId=1", "Failed to parse notification: ", false, "", ""},
      {"", "Failed to parse notification: ", false, "", ""},
      // Unusual shapes: an id, a wrong version, keys given twice, bad UTF-8, deep nesting.
      {R"({"id":null,"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"u","contents":{"text":"t"}}})",
       "Received event from u", true, "u", "t"},
      {R"({"id":3,"method":"notifications/resources/updated","params":{"uri":"u","contents":{"text":"t"}}})",
       "Received event from u", true, "u", "t"},
      {R"({"jsonrpc":2,"method":"notifications/resources/updated","params":{"uri":"u","contents":{}}})",
       "Failed to parse notification: ", false, "", ""},
      {R"({"method":"notifications/resources/updated","params":{"uri":"a","uri":"b","contents":{"text":"t","text":"last"}}})",
       "Received event from b", true, "b", "last"},
      {R"({"method":"notifications/resources/updated","method":"notifications/resources/list_changed","params":{"contents":{}}})",
       nullptr, false, "", ""},
      {R"({"method":"notifications/resources/updated","params":{"uri":"u","contents":{"text":"t"}},"params":[]})",
       "Invalid notification params", false, "", ""},
      {"{\"method\":\"notifications/resources/updated\",\"params\":{\"uri\":\"a\xFFz\",\"contents\":{\"text\":\"\\ud800\"}}}",
       "Received event from a\xEF\xBF\xBDz", true, "a\xEF\xBF\xBDz", "\xEF\xBF\xBD"},
      {R"({"method":"notifications/resources/updated","params":{"uri":"u","contents":{"text":"t"}},"x":)" +
           std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']') + "}",
       "Failed to parse notification: ", false, "", ""},
  };
  for (const auto& c : cases) {
    {
      SCOPED_TRACE(c.item);
      LogCapture log;
      bool queued = false;
      std::string uri, data;
      handleNotification(
          [&](const std::string& u, const std::string& d) {
            queued = true;
            uri = u;
            data = d;
          },
          ParseStreamNotification(c.item));
      auto lines = log.Lines();
      if (c.line == nullptr) {
        EXPECT_TRUE(lines.empty());
      } else {
        ASSERT_EQ(lines.size(), 1u);
        std::string want = c.line;
        if (want.back() == ' ' && want != "Received event from ") {
          EXPECT_EQ(lines[0].rfind(want, 0), 0u) << lines[0];
          EXPECT_GT(lines[0].size(), want.size());
        } else {
          EXPECT_EQ(lines[0], want);
        }
      }
      EXPECT_EQ(queued, c.queued);
      EXPECT_EQ(uri, c.uri);
      EXPECT_EQ(data, c.data);
    }
  }
}

// A marker of drops tells the count its tally holds when it is taken, and only
// that: a marker whose drops an earlier one told says nothing.
TEST(NotificationTest, AMarkerOfDropsIsToldWithTheCountAtItsTaking) {
  const std::string warning = " notification(s): more than 16 MiB of notifications were waiting";
  auto marker = [](const std::shared_ptr<DropTally>& tally) {
    StreamNotification n;
    n.Drops = tally;
    return n;
  };
  struct Case {
    const char* name;
    size_t drops;  // counted before the marker is taken
    std::vector<std::string> lines;
  } cases[] = {
      {"one drop", 1, {"Warning: dropped 1" + warning}},
      {"a run", 7, {"Warning: dropped 7" + warning}},
      {"told already", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tally = std::make_shared<DropTally>();
    for (size_t i = 0; i < c.drops; i++) (void)tally->Drop();
    LogCapture log;
    bool queued = false;
    handleNotification([&](const std::string&, const std::string&) { queued = true; }, marker(tally));
    EXPECT_EQ(log.Lines(), c.lines);
    EXPECT_FALSE(queued);
    // Taken, the tally starts over: the next drop asks for a marker again.
    EXPECT_TRUE(tally->Drop());
  }
}

// Drops counted on one thread while markers are taken on another: once every
// marker put in is taken, every drop so far has been told exactly once,
// whatever the interleaving. Short rounds give the race many chances.
TEST(NotificationTest, DropsRacingTheTakingOfTheirMarkersAreToldOnce) {
  constexpr size_t kRounds = 10000;
  auto tally = std::make_shared<DropTally>();
  NotificationQueue markers(SIZE_MAX);
  std::atomic<size_t> told{0};
  std::atomic<size_t> taken{0};
  std::thread consumer([&] {
    for (;;) {
      std::optional<StreamNotification> n;
      bool closed = false;
      Select sel;
      sel.Recv(markers, n, closed);
      sel.Wait();
      if (!n) return;
      told += n->Drops->Take();
      taken++;
    }
  });
  size_t dropped = 0;
  size_t put = 0;
  size_t lost = 0;  // rounds that ended with drops nobody will tell
  for (size_t round = 0; round < kRounds; round++) {
    for (size_t i = 0; i <= round % 40; i++) {
      // Spaced out, so that some drop meets the consumer's Take in the middle.
      std::this_thread::yield();
      dropped++;
      if (!tally->Drop()) continue;
      StreamNotification n;
      n.Drops = tally;
      EXPECT_TRUE(markers.TryPut(std::move(n)));
      put++;
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (taken.load() != put && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (taken.load() != put) {
      ADD_FAILURE() << "markers still waiting after 5 s in round " << round;
      break;
    }
    if (told.load() != dropped) {
      lost++;
      // Caught up, so that the next rounds are judged on their own.
      told += tally->Take();
    }
  }
  markers.Close();
  consumer.join();
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(told.load(), dropped);
}

// With follow-ups, the standard update shape asks for a read and a changed list
// for a listing; every other item is handled as without them.
TEST(NotificationTest, FollowUpsAreAskedForByTheirShapesOnly) {
  struct Case {
    const char* item;
    const char* asked;  // "read <uri>", "list", or "" for neither
    const char* line;   // nullptr: no line
    bool queued;
  } cases[] = {
      {R"({"method":"notifications/resources/updated","params":{"uri":"tev://t/1"}})", "read tev://t/1", nullptr, false},
      {R"({"method":"notifications/resources/updated","params":{"uri":7}})", "", "Invalid notification contents",
       false},
      {R"({"method":"notifications/resources/updated","params":{"uri":"u","contents":null}})", "",
       "Invalid notification contents", false},
      {R"({"method":"notifications/resources/updated","params":{"uri":"u","contents":{"text":"t"}}})", "",
       "Received event from u", true},
      {R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})", "list", nullptr, false},
      {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", "", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    LogCapture log;
    std::vector<std::string> asked;
    NotificationFollowUps followUps;
    followUps.read = [&](std::string uri) { asked.push_back("read " + uri); };
    followUps.resourcesChanged = [&] { asked.push_back("list"); };
    bool queued = false;
    handleNotification([&](const std::string&, const std::string&) { queued = true; }, ParseStreamNotification(c.item),
                       followUps);
    EXPECT_EQ(asked, *c.asked ? std::vector<std::string>{c.asked} : std::vector<std::string>{});
    EXPECT_EQ(log.Lines(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    EXPECT_EQ(queued, c.queued);
  }
}

}  // namespace
}  // namespace tev
