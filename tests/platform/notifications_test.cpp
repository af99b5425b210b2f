#include "platform/notifications.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "test_util.h"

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

TEST(NotificationTest, DroppedNotificationsAreCountedBeforeTheNextItem) {
  struct Case {
    const char* name;
    StreamNotification item;
    std::vector<std::string> lines;  // each a line's beginning
    bool queued;
  };
  auto updated = [](size_t dropped) {
    StreamNotification n = ParseStreamNotification(
        R"({"method":"notifications/resources/updated","params":{"uri":"u","contents":{"text":"t"}}})");
    n.DroppedBefore = dropped;
    return n;
  };
  StreamNotification last;  // what the stream's end leaves after a run of drops
  last.DroppedBefore = 7;
  StreamNotification junk = ParseStreamNotification("junk");
  junk.DroppedBefore = 1;
  const std::string warning = " notification(s): more than 16 MiB of notifications were waiting";
  const Case cases[] = {
      {"no drops", updated(0), {"Received event from u"}, true},
      {"a run of drops, then the item", updated(3), {"Warning: dropped 3" + warning, "Received event from u"}, true},
      {"the last run, on an empty item", last, {"Warning: dropped 7" + warning}, false},
      {"a run before an item that does not parse", junk,
       {"Warning: dropped 1" + warning, "Failed to parse notification: "}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    bool queued = false;
    handleNotification([&](const std::string&, const std::string&) { queued = true; }, c.item);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
    EXPECT_EQ(queued, c.queued);
  }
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
