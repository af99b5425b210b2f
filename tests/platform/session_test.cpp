#include "platform/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "fake_platform.h"
#include "fake_tool_client.h"
#include "base/format.h"
#include "net/http.h"
#include "base/json.h"
#include "mcp/sse_client.h"
#include "mcp/router.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::FakePlatform;
using testing::FakeServer;
using testing::FakeToolClient;
using testing::LogCapture;
using testing::MakeTool;

TEST(LoginTest, EndpointRule) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"http://tev:8080", "http://tev:8080/query"},
      {"http://tev:8080/", "http://tev:8080/query"},
      {"http://tev:8080/query", "http://tev:8080/query"},
      {"http://tev:8080/query/", "http://tev:8080/query"},
      {"http://tev:8080//", "http://tev:8080//query"},
      {"http://tev/api", "http://tev/api/query"},
      {"/query", "/query"},
      {"query", "query/query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(loginEndpoint(c.base), c.want);
  }
}

TEST(LoginTest, BodyIsCompactWithTheFixedDocument) {
  std::string body = loginBody("a@b.c", "p\"w");
  json j = json::parse(body);
  std::string doc = j["query"];
  EXPECT_EQ(doc.size(), 158u);
  EXPECT_EQ(doc.substr(0, 3), "\n\t\t");
  EXPECT_NE(doc.find("\t\t\t\ttoken\n"), std::string::npos);
  EXPECT_EQ(doc.back(), '}');
  std::string tail = body.substr(body.find(",\"variables\""));
  EXPECT_EQ(tail, R"(,"variables":{"email":"a@b.c","password":"p\"w"}})");
  EXPECT_EQ(body.rfind(R"({"query":")", 0), 0u);
}

struct LoginServer {
  FakeServer fs;
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string gotBody, gotContentType;
  bool gotAuthorization = false;
  LoginServer() {
    fs.server().Post("/query", [this](const httplib::Request& req, httplib::Response& res) {
      gotBody = req.body;
      gotContentType = req.get_header_value("Content-Type");
      gotAuthorization = req.has_header("Authorization");
      res.status = status;
      res.set_content(body, contentType);
    });
    fs.Start();
  }
};

TEST(LoginTest, AnswersAndTheirResults) {
  enum class Want { kToken, kError, kErrorAboutTheReply };
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    std::string want;  // the token, or the error text (a prefix when it ends with ": ")
    Want kind;
  } cases[] = {
      {"token", 200, R"({"data":{"login":{"token":"t0k","user":{"id":"u1","email":"a@b.c"}}}})", "application/json",
       "t0k", Want::kToken},
      {"trailing data ignored", 200, R"({"data":{"login":{"token":"t0k"}}} <garbage>)", "application/json", "t0k",
       Want::kToken},
      {"graphql error with 401", 401, R"({"errors":[{"message":"invalid credentials"},{"message":"second"}]})",
       "application/json", "login failed: invalid credentials", Want::kError},
      {"graphql error with 200", 200, R"({"errors":[{"message":"invalid credentials"}]})", "application/json",
       "login failed: invalid credentials", Want::kError},
      {"token beside errors", 200, R"({"data":{"login":{"token":"t"}},"errors":[{"message":"nope"}]})",
       "application/json", "login failed: nope", Want::kError},
      // Not the answer expected: the error also says what came back and from where.
      {"html page", 502, "<html><body>Bad Gateway</body></html>", "text/html",
       "failed to parse response: [json.exception.parse_error.101] ", Want::kErrorAboutTheReply},
      {"empty body", 200, "", "application/json", "failed to parse response: ", Want::kErrorAboutTheReply},
      {"token of the wrong kind", 404, R"({"data":{"login":{"token":5}}})", "application/json",
       "failed to parse response: json: cannot unmarshal into field data.login.token of type string",
       Want::kErrorAboutTheReply},
      {"data null", 200, R"({"data":null})", "application/json", "no token received", Want::kErrorAboutTheReply},
      {"empty errors", 200, R"({"data":null,"errors":[]})", "application/json", "no token received",
       Want::kErrorAboutTheReply},
      {"empty token", 200, R"({"data":{"login":{"token":""}}})", "application/json", "no token received",
       Want::kErrorAboutTheReply},
      {"not found page", 404, "404 page not found", "text/plain; charset=utf-8", "failed to parse response: ",
       Want::kErrorAboutTheReply},
      {"long error message cut", 401, R"({"errors":[{"message":")" + std::string(1 << 20, 'x') + R"("}]})",
       "application/json", "login failed: " + std::string(kMaxQuotedBytes, 'x') + "... (1048576 bytes)", Want::kError},
      {"too deep", 200, std::string(1000000, '['), "application/json",
       "failed to parse response: exceeds maximum nesting depth 1000", Want::kErrorAboutTheReply},
      {"invalid UTF-8 in the token", 200, "{\"data\":{\"login\":{\"token\":\"t\xFF\"}}}", "application/json",
       "t\xEF\xBF\xBD", Want::kToken},
      {"body over the limit", 200, std::string(kMaxBodyBytes + 1, ' '), "application/json", "request failed: ",
       Want::kError},
  };
  LoginServer srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.status = c.status;
    srv.body = c.body;
    srv.contentType = c.contentType;
    auto r = login(srv.fs.URL() + "/", "a@b.c", "secret");
    if (c.kind == Want::kToken) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r.ok());
    std::string text = r.error().message();
    if (c.kind == Want::kErrorAboutTheReply) {
      std::string details = " (HTTP status " + std::to_string(c.status) + ", content type \"" + c.contentType +
                            "\", URL " + srv.fs.URL() + "/query)";
      ASSERT_TRUE(text.ends_with(details)) << text;
      text.resize(text.size() - details.size());
    }
    if (c.want.back() == ' ') {
      EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
      EXPECT_GT(text.size(), c.want.size());
    } else {
      EXPECT_EQ(text, c.want);
    }
  }
  EXPECT_EQ(srv.gotBody, loginBody("a@b.c", "secret"));
  EXPECT_EQ(srv.gotContentType, "application/json");
  EXPECT_FALSE(srv.gotAuthorization);
}

TEST(LoginTest, ServerThatNeverAnswersFailsAtTheLimit) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  FakeServer fs;
  fs.server().Post("/query", [&](const httplib::Request&, httplib::Response&) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 10s, [&] { return release; });
  });
  fs.Start();
  LoginOptions o;
  o.timeout = 100ms;
  auto r = login(fs.URL(), "a", "b", o);
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("request failed: Post \"" + fs.URL() + "/query\": ", 0), 0u)
      << r.error().message();
}

TEST(LoginTest, NeverLogsThePasswordOrToken) {
  LogCapture log;
  LoginServer srv;
  srv.body = R"({"data":{"login":{"token":"secret-token"}}})";
  ASSERT_TRUE(login(srv.fs.URL(), "a@b.c", "hunter2").ok());
  for (const auto& l : log.Lines()) {
    EXPECT_EQ(l.find("hunter2"), std::string::npos);
    EXPECT_EQ(l.find("secret-token"), std::string::npos);
  }
}

TEST(NotificationIntakeTest, RawItemsToLinesAndEvents) {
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
      // Shapes the direct reader leaves to the general one, which must still read them as before.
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
    for (bool direct : {true, false}) {
      SCOPED_TRACE(c.item);
      SCOPED_TRACE(direct ? "read directly where it can be" : "parsed whole");
      LogCapture log;
      bool queued = false;
      std::string uri, data;
      handleNotification(
          [&](const std::string& u, const std::string& d) {
            queued = true;
            uri = u;
            data = d;
          },
          ParseStreamNotification(c.item, direct));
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

TEST(NotificationIntakeTest, DroppedNotificationsAreCountedBeforeTheNextItem) {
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

// The URIs of the events an intake queued, from any thread.
class TakenIn {
 public:
  EventSink Sink() {
    return [this](const std::string& uri, const std::string&) {
      std::lock_guard<std::mutex> lock(mu_);
      uris_.push_back(uri);
    };
  }
  std::vector<std::string> URIs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return uris_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> uris_;
};

// An update numbered as the stream's reader numbers what it hands over.
StreamNotification numberedUpdate(uint64_t stream, uint64_t seq) {
  StreamNotification n = ParseStreamNotification(
      R"({"method":"notifications/resources/updated","params":{"uri":"u/)" + std::to_string(stream) + "/" +
      std::to_string(seq) + R"(","contents":{"text":"t"}}})");
  n.Stream = stream;
  n.Seq = seq;
  return n;
}

// Items that have nothing before them still to come are taken in at once, in
// the order given: the next of a stream, the first of a fresh stream, one left
// over from a stream since replaced, and an item of no stream.
TEST(NotificationIntakeTest, ItemsWithNothingLeftBeforeThemAreTakenInAtOnce) {
  LogCapture log;
  TakenIn taken;
  Intake intake(taken.Sink());
  const std::pair<uint64_t, uint64_t> order[] = {{1, 0}, {1, 1}, {2, 0}, {1, 2}, {0, 0}, {2, 1}, {3, 0}};
  auto start = std::chrono::steady_clock::now();
  for (auto [stream, seq] : order) intake.Take(numberedUpdate(stream, seq));
  EXPECT_LT(std::chrono::steady_clock::now() - start, Intake::kIntakeTurnTimeout / 2) << "nothing may wait";
  EXPECT_EQ(taken.URIs(), (std::vector<std::string>{"u/1/0", "u/1/1", "u/2/0", "u/1/2", "u/0/0", "u/2/1", "u/3/0"}));
  EXPECT_FALSE(log.Contains("out of order"));
}

// Two threads each took an item off the queue, the later one first: it waits
// for the earlier one, so the events and their lines keep the stream's order.
TEST(NotificationIntakeTest, AnItemTakenAheadOfAnEarlierOneWaitsForIt) {
  LogCapture log;
  TakenIn taken;
  Intake intake(taken.Sink());
  intake.Take(numberedUpdate(4, 0));
  auto start = std::chrono::steady_clock::now();
  std::thread later([&] { intake.Take(numberedUpdate(4, 2)); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(taken.URIs().size(), 1u) << "the later item went ahead";
  intake.Take(numberedUpdate(4, 1));
  later.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, Intake::kIntakeTurnTimeout) << "it waited out its bound";
  EXPECT_EQ(taken.URIs(), (std::vector<std::string>{"u/4/0", "u/4/1", "u/4/2"}));
  auto lines = log.Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"Received event from u/4/0", "Received event from u/4/1",
                                             "Received event from u/4/2"}));
}

// An intake that meets a stream halfway waits no longer than its bound for an
// earlier item that never comes, then takes the item in and says so.
TEST(NotificationIntakeTest, AnEarlierItemThatNeverComesIsWaitedForAtMostTheBound) {
  LogCapture log;
  TakenIn taken;
  Intake intake(taken.Sink());
  auto start = std::chrono::steady_clock::now();
  intake.Take(numberedUpdate(5, 3));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, Intake::kIntakeTurnTimeout);
  EXPECT_LT(waited, Intake::kIntakeTurnTimeout + 2s);
  EXPECT_EQ(taken.URIs(), std::vector<std::string>{"u/5/3"});
  EXPECT_TRUE(log.Contains(
      "Warning: notification 3 taken in out of order: the one before it did not come within 1s"));
  // The stream goes on from there without waiting.
  intake.Take(numberedUpdate(5, 4));
  EXPECT_EQ(taken.URIs().back(), "u/5/4");
}

// The loop's batch takes what waits in the queue after its first item, in turn
// with an item another thread took.
TEST(NotificationIntakeTest, ABatchWaitsForTheItemAnotherThreadHolds) {
  LogCapture log;
  TakenIn taken;
  Intake intake(taken.Sink());
  NotificationQueue queue(16);
  for (uint64_t seq = 2; seq < 5; seq++) ASSERT_TRUE(queue.TryPut(numberedUpdate(6, seq)));
  intake.Take(numberedUpdate(6, 0));
  // This thread holds item 1 while the batch starts with item 2 and what waits behind it.
  std::thread batch([&] { intake.TakeWaiting(queue, *queue.TryGet()); });
  std::this_thread::sleep_for(100ms);
  intake.Take(numberedUpdate(6, 1));
  batch.join();
  EXPECT_EQ(taken.URIs(), (std::vector<std::string>{"u/6/0", "u/6/1", "u/6/2", "u/6/3", "u/6/4"}));
  EXPECT_EQ(queue.Len(), 0u);
  EXPECT_FALSE(log.Contains("out of order"));
}

class ReconnectTest : public ::testing::Test {
 protected:
  Config config(const std::string& url) {
    Config c;
    c.TEVURL = url;
    c.TEVUsername = "agent@tev.test";
    c.TEVPassword = "pw";
    return c;
  }
  // A handler that answers every request but one method's with the defaults'.
  testing::FakePlatform::Handler failing(const std::string& failed) {
    return [failed](const std::string& method, const json& params, const json& id) -> std::optional<json> {
      if (id.is_null()) return std::nullopt;
      if (method == failed) return testing::FakePlatform::ErrorFor(id, -32000, "not today");
      if (method == "initialize")
        return testing::FakePlatform::ResultFor(id, {{"protocolVersion", "2024-11-05"},
                                                     {"serverInfo", {{"name", "T"}, {"version", "1"}}}});
      if (method == "tools/list") return testing::FakePlatform::ResultFor(id, {{"tools", json::array()}});
      if (method == "resources/list") return testing::FakePlatform::ResultFor(id, {{"resources", json::array()}});
      return testing::FakePlatform::ResultFor(id, json::object());
    };
  }
  testing::FakePlatform platform;
  ToolRouter manager{nullptr};
};

TEST_F(ReconnectTest, EveryAttemptEndsInAnErrorAndLeavesNoStreamOpen) {
  LogCapture log;
  Status st = reconnectMCP(config(platform.URL()), manager);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "MCP reconnection requires agent restart");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"MCP reconnection requires agent restart - please restart the agent"});
  EXPECT_EQ(platform.LoginRequests().size(), 1u);
  EXPECT_EQ(platform.StreamCount(), 1u);
  EXPECT_TRUE(platform.WaitForOpenStreams(0));
}

TEST_F(ReconnectTest, StepsThatFailNameTheirStep) {
  platform.SetLoginStatus(401);
  platform.SetLoginErrors({"bad password"});
  Status st = reconnectMCP(config(platform.URL()), manager);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to re-authenticate: login failed: bad password");

  platform.SetLoginStatus(200);
  platform.SetLoginErrors({});
  platform.SetStreamStatus(503);
  st = reconnectMCP(config(platform.URL()), manager);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to reconnect to MCP: SSE connection failed with status: 503");

  platform.SetStreamStatus(200);
  platform.SetHandler([](const std::string& method, const json&, const json& id) -> std::optional<json> {
    if (method == "initialize") return testing::FakePlatform::ErrorFor(id, -32000, "not today");
    return std::nullopt;
  });
  st = reconnectMCP(config(platform.URL()), manager);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to initialize MCP on reconnect: RPC error -32000: not today");
  EXPECT_TRUE(platform.WaitForOpenStreams(0)) << "a failed attempt left its stream open";
}

TEST_F(ReconnectTest, ShutdownDuringAnAttemptEndsItPromptly) {
  // A stream that never announces its endpoint would hold the attempt for the whole wait.
  platform.SetEndpoint(std::nullopt);
  CancelToken root;
  ReconnectOptions o;
  o.cancel = root;
  o.endpointTimeout = std::chrono::seconds(30);
  std::thread canceller([&] {
    platform.WaitForOpenStreams(1);
    root.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Status st = reconnectMCP(config(platform.URL()), manager, o);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("failed to reconnect to MCP: ", 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find("context canceled"), std::string::npos) << st.error().message();
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(platform.WaitForOpenStreams(0));
}

TEST_F(ReconnectTest, ShutdownDuringALoginThatHangsEndsItPromptly) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  FakeServer hanging;
  hanging.server().Post("/query", [&](const httplib::Request&, httplib::Response&) {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, 10s, [&] { return release; });
  });
  hanging.Start();
  CancelToken root;
  ReconnectOptions o;
  o.cancel = root;
  std::thread canceller([&] {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 10s, [&] { return entered; });
    root.Cancel();
  });
  Status st = reconnectMCP(config(hanging.URL()), manager, o);
  canceller.join();
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("failed to re-authenticate: request failed: ", 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find("context canceled"), std::string::npos);
}

// A platform whose login answers but whose event stream never sends its status.
struct SilentStream {
  FakeServer fs;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  SilentStream() {
    fs.server().Post("/query", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":{"login":{"token":"t"}}})", "application/json");
    });
    fs.server().Get("/mcp", [this](const httplib::Request&, httplib::Response&) {
      std::unique_lock<std::mutex> l(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(l, 10s, [&] { return release; });
    });
    fs.Start();
  }
  ~SilentStream() {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 10s, [&] { return entered; });
  }
};

TEST_F(ReconnectTest, StreamThatNeverSendsItsStatusFailsTheAttemptAtTheLimit) {
  ReconnectOptions o;
  o.streamStatusTimeout = 100ms;
  const std::string want = "failed to reconnect to MCP: timeout waiting for SSE stream status after 100ms";
  {
    SilentStream srv;
    auto start = std::chrono::steady_clock::now();
    Status st = reconnectMCP(config(srv.fs.URL()), manager, o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), want);
  }
  {
    SilentStream srv;
    auto resumed = resumeMCP(config(srv.fs.URL()), manager, o);
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error().message(), want);
  }
}

TEST_F(ReconnectTest, ShutdownWhileTheStreamStatusIsAwaitedEndsTheAttemptAtOnce) {
  SilentStream srv;
  CancelToken root;
  ReconnectOptions o;
  o.cancel = root;
  std::thread canceller([&] {
    srv.WaitEntered();
    root.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resumed = resumeMCP(config(srv.fs.URL()), manager, o);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().message().rfind("failed to reconnect to MCP: ", 0), 0u) << resumed.error().message();
  EXPECT_LT(took, 5s);
}

TEST_F(ReconnectTest, StartUpStreamThatNeverSendsItsStatusFailsAtTheLimit) {
  SilentStream srv;
  PlatformSessionOptions so;
  so.reconnect.streamStatusTimeout = 100ms;
  Config cfg = config(srv.fs.URL());
  PlatformSession session(cfg, so);
  auto start = std::chrono::steady_clock::now();
  Status st = session.Connect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "timeout waiting for SSE stream status after 100ms");
}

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

// A running session over the fake platform: the start-up stages done, a router
// with one external server, and Listen on its own thread.
class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.SetTools(json::array({{{"name", "query"}, {"inputSchema", {{"type", "object"}}}},
                                   {{"name", "mutate"}, {"inputSchema", {{"type", "object"}}}}}));
    platform.SetResources(json::array({{{"uri", "tev://events/taskCreated"}, {"name", "Tasks"}}}));
    cfg.TEVURL = platform.URL();
    cfg.TEVUsername = "agent@tev.test";
    cfg.TEVPassword = "pw";
    cfg.MCPReconnectDelay = 0;
  }
  void TearDown() override {
    root.Cancel();
    if (listener.valid()) listener.get();
    (void)manager->Close();
  }

  void start(bool resume, PlatformSessionOptions options = {}) {
    cfg.MCPResume = resume;
    options.jitter = [] { return 0.0; };
    session = std::make_unique<PlatformSession>(cfg, options);
    ASSERT_TRUE(session->Login().ok());
    ASSERT_TRUE(session->Connect().ok());
    ASSERT_TRUE(session->Initialize().ok());
    manager = std::make_unique<ToolRouter>(session->Client());
    manager->RegisterExternal("ext", external, {MakeTool("lookup")});
    ASSERT_TRUE(manager->Initialize().ok());
    ASSERT_TRUE(session->Subscribe().ok());
    log.Clear();
    listener = std::async(std::launch::async, [this] {
      session->Listen(
          root, *manager,
          [this](const std::string& uri, const std::string& data) {
            std::lock_guard<std::mutex> l(mu);
            events.push_back(uri + " " + data);
          },
          [this] { toolsChanged++; });
    });
  }

  std::vector<std::string> eventsSoFar() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }

  LogCapture log;
  FakePlatform platform;
  Config cfg;
  std::shared_ptr<FakeToolClient> external = std::make_shared<FakeToolClient>("ext");
  std::unique_ptr<PlatformSession> session;
  std::unique_ptr<ToolRouter> manager;
  CancelToken root;
  std::future<void> listener;
  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<int> toolsChanged{0};
};

TEST_F(ListenTest, WithoutResumeTheLinesAreTodaysAndTheRouterIsClosed) {
  start(false);
  platform.EndStream();
  ASSERT_TRUE(testing::Eventually([&] { return log.Count("Reconnection failed: ") >= 2; }));
  // Taken before the shutdown, which may cut an attempt short with its own error.
  auto lines = log.Lines();
  root.Cancel();
  listener.get();
  ASSERT_GE(lines.size(), 6u);
  const std::vector<std::string> cycle = {
      "Notification channel closed, attempting to reconnect in 0s...",
      "MCP reconnection requires agent restart - please restart the agent",
      "Reconnection failed: MCP reconnection requires agent restart. Retrying in 0s...",
  };
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i], cycle[i % 3]) << i;
  EXPECT_GE(external->CloseCount(), 1);
  EXPECT_FALSE(log.Contains("resumed"));
}

TEST_F(ListenTest, ResumeBacksOffThenPutsTheNewStreamIntoUseAndStartsOverAtTheNextDrop) {
  PlatformSessionOptions o;
  o.minResumeDelay = 100ms;
  o.maxResumeDelay = 400ms;
  start(true, o);
  platform.SetLoginErrors({"platform restarting"});
  platform.EndStream();
  // The third attempt comes 400ms after this line: time enough to let it in.
  ASSERT_TRUE(log.WaitFor("Retrying in 400ms..."));
  platform.SetLoginErrors({});
  ASSERT_TRUE(log.WaitFor("MCP connection resumed: "));

  const std::string failed = "Reconnection failed: failed to re-authenticate: login failed: platform restarting.";
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                            "Notification channel closed, attempting to reconnect in 100ms...",
                            failed + " Retrying in 200ms...",
                            failed + " Retrying in 400ms...",
                            "Subscribing to TEV resources...",
                            "Available resources: [tev://events/taskCreated]",
                            "  Subscribed to: tev://events/taskCreated",
                            "Discovered 2 TEV tools: [query mutate]",
                            "MCP connection resumed: 2 tools, 1 resources",
                        }));
  EXPECT_EQ(toolsChanged.load(), 1);
  EXPECT_EQ(external->CloseCount(), 0);
  EXPECT_TRUE(platform.WaitForOpenStreams(1));

  // The new stream feeds the loop, and the router calls the new client.
  platform.SendResourceUpdated("tev://events/taskCreated", "after");
  ASSERT_TRUE(testing::Eventually([&] { return !eventsSoFar().empty(); }));
  EXPECT_EQ(eventsSoFar(), std::vector<std::string>{"tev://events/taskCreated after"});
  EXPECT_TRUE(manager->CallTool("query", json::object()).ok());
  EXPECT_TRUE(manager->CallTool("ext.lookup", json::object()).ok());

  log.Clear();
  platform.EndStream();
  ASSERT_TRUE(testing::Eventually([&] { return log.Count("MCP connection resumed: ") == 1; }));
  EXPECT_EQ(log.Lines().front(), "Notification channel closed, attempting to reconnect in 100ms...");
  EXPECT_EQ(toolsChanged.load(), 2);
  EXPECT_EQ(external->CloseCount(), 0);
}

TEST_F(ListenTest, ResumeListsTheNewToolsAndCallsDuringTheGapFailAtOnce) {
  PlatformSessionOptions o;
  o.minResumeDelay = 50ms;
  start(true, o);
  platform.SetStreamStatus(503);
  platform.EndStream();
  ASSERT_TRUE(log.WaitFor("SSE connection failed with status: 503"));
  auto start = std::chrono::steady_clock::now();
  auto during = manager->CallTool("query", json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error().message(), "MCP server 'tev' is disconnected: reconnecting");
  EXPECT_TRUE(manager->CallTool("ext.lookup", json::object()).ok());

  platform.SetTools(json::array({{{"name", "introspect"}, {"inputSchema", {{"type", "object"}}}}}));
  platform.SetStreamStatus(200);
  ASSERT_TRUE(log.WaitFor("MCP connection resumed: 1 tools, 1 resources"));
  std::vector<std::string> names;
  for (const auto& t : manager->ListTools()) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ext.lookup", "introspect"}));
}

TEST_F(ListenTest, ShutdownDuringTheBackOffWaitEndsListenAtOnce) {
  PlatformSessionOptions o;
  o.minResumeDelay = 30s;
  start(true, o);
  platform.EndStream();
  ASSERT_TRUE(log.WaitFor("Notification channel closed, attempting to reconnect in 30s..."));
  auto start = std::chrono::steady_clock::now();
  root.Cancel();
  ASSERT_EQ(listener.wait_for(5s), std::future_status::ready);
  listener.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(platform.LoginRequests().size(), 1u);
}

TEST_F(ReconnectTest, ResumeStepsThatFailNameTheirStepAndLeaveTheRouterAsItWas) {
  auto external = std::make_shared<FakeToolClient>("ext");
  manager.RegisterExternal("ext", external, {MakeTool("lookup")});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"login", [&] { platform.SetLoginErrors({"bad password"}); },
       "failed to re-authenticate: login failed: bad password"},
      {"stream", [&] { platform.SetStreamStatus(503); },
       "failed to reconnect to MCP: SSE connection failed with status: 503"},
      {"initialize", [&] { platform.SetHandler(failing("initialize")); },
       "failed to initialize MCP on reconnect: RPC error -32000: not today"},
      {"tools", [&] { platform.SetHandler(failing("tools/list")); },
       "failed to list TEV tools on reconnect: RPC error -32000: not today"},
      {"resources", [&] { platform.SetHandler(failing("resources/list")); },
       "failed to list resources on reconnect: RPC error -32000: not today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.SetLoginErrors({});
    platform.SetStreamStatus(200);
    platform.SetHandler(nullptr);
    c.arrange();
    auto resumed = resumeMCP(config(platform.URL()), manager);
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error().message(), c.want);
    EXPECT_TRUE(platform.WaitForOpenStreams(0)) << "a failed attempt left its stream open";
    EXPECT_EQ(manager.Notifications(), nullptr);
    EXPECT_EQ(external->CloseCount(), 0);
  }
}

}  // namespace
}  // namespace tev
