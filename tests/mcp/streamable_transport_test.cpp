// The Streamable HTTP client against a small fake server on a loopback port.
#include "mcp/streamable_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "fake_streamable.h"
#include "base/format.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::FakeServer;
using testing::FakeStreamable;

// Folds every outcome into one string, so a single EXPECT_EQ checks success and text together and
// a failed call shows its error in the mismatch. The content past the first item is ignored.
std::string echoText(const Result<CallToolResult>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->Content.empty()) return "(no content)";
  return r->Content[0].Text;
}

// The name and the key given here are what later checks look for: "remote" turns up in the
// time-out message and in the log warning, "key-123" in the headers the fake records.
std::shared_ptr<MCPClient> clientFor(const std::string& url, StreamableOptions options = {}) {
  return NewStreamableClient("remote", url, {{"X-Api-Key", "key-123"}}, options);
}

// The cast is unchecked, so it may only be used on a client built over a StreamableTransport, as
// clientFor and queuedClientFor build theirs.
StreamableTransport& transportOf(MCPClient& client) { return static_cast<StreamableTransport&>(client.transport()); }

// A client whose server notifications are kept, to be read from Notifications().
std::shared_ptr<MCPClient> queuedClientFor(const std::string& url, StreamableOptions options = {}) {
  // Built by hand rather than through NewStreamableClient so that Notices::kQueue can be passed.
  // nextLogData needs a client made this way, since it reads from Notifications().
  return std::make_shared<MCPClient>(
      std::make_unique<StreamableTransport>("remote", url, std::map<std::string, std::string>{{"X-Api-Key", "key-123"}},
                                            options),
      Notices::kQueue);
}

// The blank line at the end is what completes an event. With the id "g-1" the text is "id: g-1",
// "event: message" and "data: {...}" on three lines, then the blank one; without an id the first
// line is left out. dump() writes no line breaks here, so one data line holds the whole message.
std::string event(const json& message, const std::string& id = "") {
  return (id.empty() ? "" : "id: " + id + "\n") + "event: message\ndata: " + message.dump() + "\n\n";
}

// It has no "id" member, which is what makes it a JSON-RPC notification: the client owes it no
// answer, so it adds nothing to answersOf().
json logMessage(const std::string& data) {
  return {{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}, {"data", data}}}};
}

// The answers the client POSTed to the server's requests, in order of their text.
std::vector<std::string> answersOf(const FakeStreamable& fake) {
  std::vector<std::string> got;
  // A JSON-RPC response has no method, so a POST recorded with an empty method is an answer from
  // the client and not a request or notification.
  for (const auto& r : fake.Requests())
    if (r.http == "POST" && r.method.empty()) got.push_back(r.body);
  // Answers travel in POSTs of their own and may arrive in either order; sorting makes the
  // comparison independent of that.
  std::sort(got.begin(), got.end());
  return got;
}

// The data of the next notification's log message, or "" when none came in time.
std::string nextLogData(MCPClient& client) {
  std::optional<StreamNotification> got;
  // The predicate assigns as it tests, so the poll that finds a notification also keeps it in got.
  // Successive calls therefore give successive notifications. A message without params or data
  // gives "" as well, the same as a time-out.
  if (!testing::Eventually([&] { return (got = client.Notifications()->TryGet()).has_value(); })) return "";
  return got->Message.value("params", json::object()).value("data", "");
}

// Last-Event-ID tells a GET that picks up a broken stream from one that opens a stream afresh. A
// reopening of the server's own stream counts too once that stream has carried an event id.
std::vector<FakeStreamable::Seen> resumingGets(const FakeStreamable& fake) {
  std::vector<FakeStreamable::Seen> out;
  for (const auto& g : fake.Gets())
    if (g.Has("Last-Event-ID")) out.push_back(g);
  return out;
}

// Positive when b came after a. The cast drops the fraction, so 39.9 ms becomes 39 ms and fails a
// check for at least 40 ms.
std::chrono::milliseconds between(const FakeStreamable::Seen& a, const FakeStreamable::Seen& b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at);
}

// Runs the same handshake, listing and call over four shapes of reply; the results, the order of
// requests and the headers must not depend on the shape.
TEST(StreamableTransportTest, RepliesAsJSONOrAsAnEventStream) {
  struct Case {
    const char* name;
    FakeStreamable::Reply reply;
    bool notificationFirst;
    // When false, the events carry only data. An event without an event line has the type
    // "message" by the event-stream rules, so it must be read just the same.
    bool eventLines;
  } cases[] = {
      {"JSON body", FakeStreamable::Reply::kJSON, false, true},
      {"event stream", FakeStreamable::Reply::kStream, false, true},
      {"event stream with the server's messages first", FakeStreamable::Reply::kStream, true, true},
      {"event stream without event lines", FakeStreamable::Reply::kStream, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStreamable::Options options;
    options.reply = c.reply;
    options.notificationFirst = c.notificationFirst;
    options.eventLines = c.eventLines;
    FakeStreamable fake(options);
    auto client = clientFor(fake.URL());
    auto init = client->Initialize();
    ASSERT_TRUE(init.ok()) << init.error().message();
    EXPECT_EQ(init->ServerInfo.Name, "fake-streamable");
    EXPECT_EQ(transportOf(*client).SessionID(), "session-1");
    auto tools = client->ListTools();
    ASSERT_TRUE(tools.ok()) << tools.error().message();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ((*tools)[0].Name, "echo");
    EXPECT_EQ(echoText(client->CallTool("echo", json{{"message", "hi"}})), "Echo: hi");

    // The server's roots/list before each response after initialize is answered
    // with a POST of its own, the id it came with echoed.
    std::vector<std::string> answers;
    // Two answers, because two requests follow initialize: tools/list and tools/call. In the other
    // cases the list stays empty, and the comparison below then proves that no answer was POSTed.
    if (c.notificationFirst) {
      answers = {R"({"jsonrpc":"2.0","id":2,"result":{"roots":[]}})", R"({"jsonrpc":"2.0","id":3,"result":{"roots":[]}})"};
    }
    auto answered = [&] {
      std::vector<std::string> got;
      for (const auto& r : fake.Requests())
        if (r.http == "POST" && r.method.empty()) got.push_back(r.body);
      std::sort(got.begin(), got.end());
      return got;
    };
    // The answers may reach the server after the call has returned, so their number is awaited
    // first. With none expected this is 0 >= 0 and passes at once.
    EXPECT_TRUE(testing::Eventually([&] { return answered().size() >= answers.size(); }));
    EXPECT_EQ(answered(), answers);
    auto seen = fake.Requests();
    std::vector<std::string> methods;
    // The answers are dropped before the order is compared, because where their POSTs fall among
    // the client's own requests is not fixed.
    for (const auto& m : fake.Methods())
      if (!m.empty()) methods.push_back(m);
    ASSERT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/call"}));
    // This walks everything recorded, the answers included, so they too must carry the session and
    // version headers. Index 0 is the initialize request.
    for (size_t i = 0; i < seen.size(); i++) {
      SCOPED_TRACE(seen[i].method);
      EXPECT_EQ(seen[i].Header("Accept"), "application/json, text/event-stream");
      EXPECT_EQ(seen[i].Header("Content-Type"), "application/json");
      EXPECT_EQ(seen[i].Header("X-Api-Key"), "key-123");
      // The session and the version go with everything after the initialize response.
      EXPECT_EQ(seen[i].Header("Mcp-Session-Id"), i == 0 ? "" : "session-1");
      EXPECT_EQ(seen[i].Header("MCP-Protocol-Version"), i == 0 ? "" : "2025-11-25");
    }
    // Closed only after the snapshot was taken and compared, since ending the session sends a
    // DELETE that would be one more request in the list.
    EXPECT_TRUE(client->Close().ok());
  }
}

TEST(StreamableTransportTest, OffersTheNewestVersionAndAcceptsTheOlderOnes) {
  struct Case {
    std::string answered;
    std::string error;  // "" when accepted
  } cases[] = {
      {"2025-11-25", ""},
      {"2025-06-18", ""},
      {"2025-03-26", ""},
      {"2024-11-05", ""},
      {"2024-10-07", "unsupported protocol version \"2024-10-07\""},
      {"", "unsupported protocol version \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answered);
    FakeStreamable::Options options;
    // The fake names this version in its initialize result, whatever the client offered.
    options.version = c.answered;
    FakeStreamable fake(options);
    auto client = clientFor(fake.URL());
    auto init = client->Initialize();
    if (!c.error.empty()) {
      ASSERT_FALSE(init.ok());
      EXPECT_EQ(init.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(init.ok()) << init.error().message();
    ASSERT_TRUE(client->ListTools().ok());
    auto seen = fake.Requests();
    // The three are initialize, notifications/initialized and tools/list, so index 2 is the first
    // real request. It must name the version the server chose, not the newer one the client
    // offered.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].Header("MCP-Protocol-Version"), c.answered);
  }
}

TEST(StreamableTransportTest, InitializeOffersTheNewestVersion) {
  FakeStreamable fake;
  auto client = clientFor(fake.URL());
  ASSERT_TRUE(client->Initialize().ok());
  // at(0) and parse() both throw, on a missing request or a malformed body, which fails the test
  // instead of reading past the end.
  json sent = json::parse(fake.Requests().at(0).body);
  EXPECT_EQ(sent["method"], "initialize");
  EXPECT_EQ(sent["params"]["protocolVersion"], "2025-11-25");
}

TEST(StreamableTransportTest, SessionIDThatIsNotVisibleASCIIIsRefused) {
  // Visible ASCII runs from 0x21 to 0x7E. The space (0x20) falls just below that range, and the
  // two bytes of the UTF-8 letter (0xC3 0xA9) lie above it.
  for (std::string id : {"two words", "caf\xC3\xA9"}) {
    SCOPED_TRACE(id);
    FakeServer server;
    server.server().Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Mcp-Session-Id", id);
      // The body names a supported version and answers id 1, the client's first request, so the
      // session id in the header is what the refusal is about.
      res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25"}})", "application/json");
    });
    server.Start();
    auto client = clientFor(server.URL() + "/mcp");
    auto init = client->Initialize();
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().message(), "invalid session id from server");
  }
}

TEST(StreamableTransportTest, StatelessServerGetsNoSessionID) {
  FakeStreamable::Options options;
  options.stateful = false;
  FakeStreamable fake(options);
  auto client = clientFor(fake.URL());
  ASSERT_TRUE(client->Initialize().ok());
  EXPECT_EQ(echoText(client->CallTool("echo", json{{"message", "x"}})), "Echo: x");
  EXPECT_TRUE(client->Close().ok());
  // Has() is asked rather than comparing values, so a header sent with an empty value would fail
  // here too.
  for (const auto& s : fake.Requests()) EXPECT_FALSE(s.Has("Mcp-Session-Id")) << s.method;
  // No session, nothing to end.
  EXPECT_EQ(fake.Methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call"}));
}

TEST(StreamableTransportTest, ExpiredSessionIsRenewedOnceAndTheRequestRepeated) {
  FakeStreamable fake;
  auto client = clientFor(fake.URL());
  ASSERT_TRUE(client->Initialize().ok());
  // From here the fake no longer knows session-1, but the client still holds it and only finds out
  // from the refusal of its next request.
  fake.Expire();
  EXPECT_EQ(echoText(client->CallTool("echo", json{{"message", "again"}})), "Echo: again");
  EXPECT_EQ(transportOf(*client).SessionID(), "session-2");
  // The first tools/call is refused, then the whole handshake runs again, and then the same call
  // is sent a second time. The caller sees only the final result.
  EXPECT_EQ(fake.Methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call",
                                                      "initialize", "notifications/initialized", "tools/call"}));
  // By index: 2 is the refused call, 3 the new initialize, 5 the repeated call.
  auto seen = fake.Requests();
  EXPECT_EQ(seen[2].Header("Mcp-Session-Id"), "session-1");
  EXPECT_FALSE(seen[3].Has("Mcp-Session-Id"));  // a fresh initialize carries no old id
  EXPECT_EQ(seen[5].Header("Mcp-Session-Id"), "session-2");
}

TEST(StreamableTransportTest, SessionThatExpiresAgainFailsAfterOneRepeat) {
  FakeStreamable::Options options;
  // The fake goes on refusing sessions, the renewed one included, so the repeated call is refused
  // like the first.
  options.forgetAll = true;
  FakeStreamable fake(options);
  auto client = clientFor(fake.URL());
  ASSERT_TRUE(client->Initialize().ok());
  auto r = client->CallTool("echo", json{{"message", "x"}});
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // prefix is the fake's own error text and is left open.
  EXPECT_EQ(r.error().message().rfind("request failed with status 404: ", 0), 0u) << r.error().message();
  // Six requests and no more: the second 404 must not start another handshake, or a server that
  // keeps forgetting sessions would hold the client in a loop.
  EXPECT_EQ(fake.Methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call",
                                                      "initialize", "notifications/initialized", "tools/call"}));
}

TEST(StreamableTransportTest, CloseEndsTheSessionWithDelete) {
  FakeStreamable fake;
  auto client = clientFor(fake.URL());
  ASSERT_TRUE(client->Initialize().ok());
  EXPECT_TRUE(client->Close().ok());
  // A second Close succeeds and sends nothing; the list below holds a single DELETE.
  EXPECT_TRUE(client->Close().ok());
  auto seen = fake.Requests();
  ASSERT_EQ(fake.Methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "DELETE"}));
  EXPECT_EQ(seen[2].Header("Mcp-Session-Id"), "session-1");
  EXPECT_EQ(seen[2].Header("X-Api-Key"), "key-123");
  // The error is the client's own and not an HTTP status: a closed client must not open a new
  // session in order to serve a call.
  auto after = client->CallTool("echo", json::object());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "client closed");
}

TEST(StreamableTransportTest, CloseIsBoundedWhenTheServerDoesNotAnswerTheDelete) {
  // Declared before the server, whose handler waits on them until it is stopped.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  FakeStreamable fake({}, [&](httplib::Server& svr) {
    // A pre-routing handler runs before the routes for every request. Returning Unhandled passes
    // the request on, so the handshake works as usual and only the DELETE is held up.
    svr.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
      if (req.method == "DELETE") {
        std::unique_lock<std::mutex> lock(mu);
        // The 5 s limit lets the server stop even when the test ends before done is set. The
        // predicate covers a wake-up without cause and a notify that came before the wait began.
        cv.wait_for(lock, 5s, [&] { return done; });
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
  });
  StreamableOptions options;
  options.closeTimeout = 100ms;
  auto client = clientFor(fake.URL(), options);
  ASSERT_TRUE(client->Initialize().ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Close().ok());
  // The 2 s leave plenty of room above the 100 ms close time-out yet stay well below the handler's
  // 5 s, so a Close that waited for the answer would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  {
    // Setting done under the mutex keeps the handler from checking it, missing the change and then
    // going to sleep. The notify after it frees the handler, so stopping the server need not wait
    // out the 5 s.
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
}

// 400, 404 and 405 are what a server that speaks only the older transport may answer to this POST.
// 401, 403 and 500 say nothing about the transport, so they must not be taken for it.
TEST(StreamableTransportTest, RejectedInitializeTellsTheOlderTransportApart) {
  struct Case {
    int status;
    bool rejected;
  } cases[] = {{400, true}, {404, true}, {405, true}, {401, false}, {403, false}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeStreamable::Options options;
    options.initializeStatus = c.status;
    FakeStreamable fake(options);
    auto client = clientFor(fake.URL());
    auto init = client->Initialize();
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().message(),
              "request failed with status " + std::to_string(c.status) + ": no Streamable HTTP here");
    // The message has the same form for all six statuses, so a caller that wants to fall back has
    // to ask this function and not compare texts.
    EXPECT_EQ(RefusedByOlderTransport(init.error()), c.rejected);
  }
}

TEST(StreamableTransportTest, ErrorBodyIsCut) {
  FakeServer server;
  server.server().Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    // 1 << 20 is 1048576 bytes, the number the message must give as the full size although it
    // quotes only the beginning.
    res.set_content(std::string(1 << 20, 'e'), "text/plain");
  });
  server.Start();
  auto client = clientFor(server.URL() + "/mcp");
  auto init = client->Initialize();
  ASSERT_FALSE(init.ok());
  const std::string& msg = init.error().message();
  EXPECT_EQ(msg.rfind("request failed with status 500: " + std::string(100, 'e'), 0), 0u);
  // The 100 bytes on top of the quoted part leave room for the status prefix and the note of the
  // size.
  EXPECT_LT(msg.size(), kMaxQuotedBytes + 100);
  EXPECT_NE(msg.find("(1048576 bytes)"), std::string::npos) << msg.substr(msg.size() - 40);
}

// Three limits share one setting: the JSON body, a single line of a stream, and the data of an
// event joined from its lines. Each is tried at 4096 bytes, which must pass, and at 4097, which
// must fail with its own message.
TEST(StreamableTransportTest, RepliesUpToTheBoundAreRead) {
  const size_t bound = 4096;
  struct Case {
    const char* name;
    FakeStreamable::Reply reply;
    // Which part the fake pads to the given size. "data" splits the data over two lines, so that
    // neither line breaks the line limit and only their sum can break the limit on the data.
    const char* padTo;
    size_t size;
    std::string error;  // "" when read
  } cases[] = {
      {"JSON at the bound", FakeStreamable::Reply::kJSON, "json", bound, ""},
      {"JSON past the bound", FakeStreamable::Reply::kJSON, "json", bound + 1, "reply exceeds 4096 bytes"},
      {"stream line at the bound", FakeStreamable::Reply::kStream, "line", bound, ""},
      {"stream line past the bound", FakeStreamable::Reply::kStream, "line", bound + 1,
       "event stream line exceeds 4096 bytes"},
      {"event data in two lines at the bound", FakeStreamable::Reply::kStream, "data", bound, ""},
      {"event data in two lines past the bound", FakeStreamable::Reply::kStream, "data", bound + 1,
       "event \"message\": its data exceeds the limit of 4096 bytes (at least 4097 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStreamable::Options fakeOptions;
    fakeOptions.reply = c.reply;
    fakeOptions.padTo = c.padTo;
    fakeOptions.padBytes = c.size;
    FakeStreamable fake(fakeOptions);
    StreamableOptions options;
    options.maxReplyBytes = bound;
    auto client = clientFor(fake.URL(), options);
    // The handshake must succeed under the same bound in every case, so a failure below comes from
    // the reply to the call.
    ASSERT_TRUE(client->Initialize().ok());
    auto r = client->CallTool("echo", json{{"message", "big"}});
    if (c.error.empty()) {
      EXPECT_EQ(echoText(r), "Echo: big");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A listing's byte bound counts each response as it was read: the JSON body,
// or the data of its event (trimmed as the event-stream rules have it).
TEST(StreamableTransportTest, AResponseComesWithTheSizeItWasReadIn) {
  auto replyBytes = [](FakeStreamable::Reply reply, size_t padBytes) -> size_t {
    FakeStreamable::Options fakeOptions;
    fakeOptions.reply = reply;
    fakeOptions.padTo = "json";
    fakeOptions.padBytes = padBytes;
    FakeStreamable fake(fakeOptions);
    auto client = clientFor(fake.URL());
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so does not
    // compile in a lambda that returns size_t.
    EXPECT_TRUE(client->Initialize().ok());
    size_t bytes = 0;
    // Goes straight to the correlator, which reports the size through its last argument; CallTool
    // returns only the result. The lambda hands the request body to the transport as CallTool's
    // path would have to.
    auto r = client->transport().correlator().Call(
        "tools/call", std::string(R"({"name":"echo","arguments":{"message":"big"}})"),
        [&](const std::string& body) { return client->transport().Send(body, Outgoing::kRequest); }, &bytes);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return bytes;
  };
  // Padded to 4000 bytes, the JSON body must be counted as exactly 4000.
  EXPECT_EQ(replyBytes(FakeStreamable::Reply::kJSON, 4000), 4000u);
  const size_t plain = replyBytes(FakeStreamable::Reply::kJSON, 0);
  // Guards the comparison that follows: two sizes that were never filled in would both be 0 and
  // would agree.
  EXPECT_GT(plain, 50u);
  // The same response sent as an event must count the same, so the "event:" and "data:" prefixes
  // and the line ends are not part of the size.
  EXPECT_EQ(replyBytes(FakeStreamable::Reply::kStream, 0), plain);
}

// In none of these cases can the response still come, and the client has to see that from the
// reply itself instead of waiting for its time-out. The cut stream carries no event id, so there
// is nothing to resume it from.
TEST(StreamableTransportTest, ReplyWithoutTheResponseFailsAtOnce) {
  struct Case {
    const char* name;
    int status;
    std::string contentType;
    std::string body;
    std::string error;
  } cases[] = {
      {"stream that ends early", 200, "text/event-stream",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n",
       "reply ended without the response"},
      {"JSON answering another id", 200, "application/json", R"({"jsonrpc":"2.0","id":99,"result":{}})",
       "reply holds no response to the request"},
      {"JSON that does not parse", 200, "application/json", "{", "failed to parse reply: "},
      {"accepted without a response", 202, "", "", "request failed with status 202: no response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.server().Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // The 202 case sets no content at all, so the client gets a status with neither a body nor a
      // content type.
      if (!c.contentType.empty()) res.set_content(c.body, c.contentType);
    });
    server.Start();
    StreamableOptions options;
    // Far above the 2 s allowed below, so a client that merely waited for its time-out would be
    // caught.
    options.requestTimeout = 5s;
    auto client = clientFor(server.URL() + "/mcp", options);
    auto start = std::chrono::steady_clock::now();
    auto init = client->Initialize();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(init.ok());
    // Only the start is compared, because the parse failure goes on with the JSON parser's own
    // text.
    EXPECT_EQ(init.error().message().rfind(c.error, 0), 0u) << init.error().message();
  }
}

TEST(StreamableTransportTest, RedirectsAreFollowedOnTheSameOriginOnly) {
  // A second server on a port of its own. The host is the same, but a different port already makes
  // a different origin.
  FakeStreamable other;
  const std::string otherURL = other.URL();
  FakeStreamable fake({}, [&](httplib::Server& svr) {
    // /hop/N redirects to /hop/N-1, and /hop/0 to the endpoint.
    svr.Post(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      // Odd numbers answer 307 and even ones 308, so a longer chain meets both. Both statuses
      // require the method and the body to be kept, without which the POST could not reach the
      // endpoint intact.
      res.status = n % 2 ? 307 : 308;
      res.set_header("Location", n == 0 ? "/mcp" : "/hop/" + std::to_string(n - 1));
    });
    svr.Post("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", otherURL);
    });
  });

  // /hop/N takes N + 1 redirects to reach the endpoint. With a limit of 5, /hop/4 goes by 3, 2, 1
  // and 0 to /mcp in exactly five, while /hop/5 needs a sixth.
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // "" when the initialize succeeds
  } cases[] = {
      {"one hop", "/hop/0", ""},
      {"as many hops as allowed", "/hop/" + std::to_string(kMaxRedirects - 1), ""},
      {"one hop too many", "/hop/" + std::to_string(kMaxRedirects), "stopped after 5 redirects"},
      {"another origin", "/elsewhere", "redirect to another origin refused: " + other.server.URL()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = clientFor(fake.server.URL() + c.path);
    auto init = client->Initialize();
    if (c.error.empty()) {
      ASSERT_TRUE(init.ok()) << init.error().message();
      // The fake is shared by the cases and its record grows, so the last entry is the one that
      // belongs to this client.
      auto seen = fake.Requests();
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().Header("X-Api-Key"), "key-123");
    } else {
      ASSERT_FALSE(init.ok());
      EXPECT_EQ(init.error().message(), c.error);
    }
  }
  // The other origin never saw a request, so never the headers.
  EXPECT_TRUE(other.Requests().empty());
}

TEST(StreamableTransportTest, GetStreamCarriesTheServersNotificationsAndRequests) {
  FakeStreamable::Options o;
  o.getStream = true;
  // A notification, a request with a string id and a request with a numeric id. The answers must
  // return the ids in the JSON type they came in: "srv-1" quoted, 7 bare.
  o.getEvents = {event(logMessage("first")), event({{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "ping"}}),
                 event({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "roots/list"}})};
  FakeStreamable fake(o);
  auto client = queuedClientFor(fake.URL());
  ASSERT_TRUE(client->Initialize().ok());

  EXPECT_EQ(nextLogData(*client), "first");
  EXPECT_TRUE(testing::Eventually([&] { return answersOf(fake).size() >= 2; }));
  // In sorted order the string id comes first, since the quote character (0x22) sorts before the
  // digit 7 (0x37).
  EXPECT_EQ(answersOf(fake), (std::vector<std::string>{R"({"jsonrpc":"2.0","id":"srv-1","result":{}})",
                                                       R"({"jsonrpc":"2.0","id":7,"result":{"roots":[]}})"}));
  // What the stream carries later arrives too.
  fake.Push(event(logMessage("later")));
  EXPECT_EQ(nextLogData(*client), "later");

  auto gets = fake.Gets();
  // Besides checking that there is one stream, this protects the uses of gets[0] below.
  ASSERT_EQ(gets.size(), 1u);
  auto posts = fake.Requests();
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(posts[1].method, "notifications/initialized");
  EXPECT_GE(gets[0].at, posts[1].at);  // opened once the server has the initialized notification
  EXPECT_EQ(gets[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(gets[0].Header("Mcp-Session-Id"), "session-1");
  EXPECT_EQ(gets[0].Header("MCP-Protocol-Version"), "2025-11-25");
  EXPECT_EQ(gets[0].Header("X-Api-Key"), "key-123");
  // A fresh stream has nothing to resume from, and a GET has no body to describe.
  EXPECT_FALSE(gets[0].Has("Last-Event-ID"));
  EXPECT_FALSE(gets[0].Has("Content-Type"));

  // Requests still get their answers in their own replies meanwhile.
  EXPECT_EQ(echoText(client->CallTool("echo", json{{"message", "hi"}})), "Echo: hi");

  // Close ends the open stream at once, and it is not reopened.
  ASSERT_EQ(fake.OpenStreams(), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(testing::Eventually([&] { return fake.OpenStreams() == 0; }));
  EXPECT_EQ(fake.Gets().size(), 1u);
}

TEST(StreamableTransportTest, ServerWithoutAGetStreamAnswers405AndNothingMoreHappens) {
  testing::LogCapture log;
  FakeStreamable fake;
  StreamableOptions options;
  // Short, so that a client which wrongly retried after the 405 would do so some twenty times
  // within the 200 ms sleep below.
  options.streamRetry = 10ms;
  auto client = clientFor(fake.URL(), options);
  ASSERT_TRUE(client->Initialize().ok());
  EXPECT_EQ(echoText(client->CallTool("echo", json{{"message", "x"}})), "Echo: x");
  EXPECT_TRUE(testing::Eventually([&] { return fake.Gets().size() == 1; }));
  // A reopening would come within the 10 ms.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake.Gets().size(), 1u);
  // A 405 is the regular way to say that no such stream is offered, so it must not leave a warning
  // in the log.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
  EXPECT_TRUE(client->Close().ok());
}

TEST(StreamableTransportTest, GetStreamThatFailsToOpenGetsOneLine) {
  testing::LogCapture log;
  FakeStreamable::Options o;
  o.getStream = true;
  o.stateful = false;
  FakeStreamable fake(o, [](httplib::Server& svr) {
    // Answers the GET before the fake's own route can, although the options say it offers a
    // stream. Other methods pass through, so the handshake and the calls still work.
    svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.method != "GET") return httplib::Server::HandlerResponse::Unhandled;
      res.status = 500;
      res.set_content("broken", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
  });
  StreamableOptions options;
  options.streamRetry = 10ms;
  auto client = clientFor(fake.URL(), options);
  ASSERT_TRUE(client->Initialize().ok());
  EXPECT_TRUE(log.WaitFor("No event stream"));
  // Ten retry times of 10 ms, in which a repeated warning would show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"Warning: No event stream from MCP server 'remote': request failed with status 500: broken"});
  // The failed stream costs only the server's own messages; calls get their answers in the replies
  // to their POSTs.
  EXPECT_EQ(echoText(client->CallTool("echo", json{{"message", "x"}})), "Echo: x");
}

TEST(StreamableTransportTest, GetStreamThatEndsIsReopenedFromItsLastEventID) {
  FakeStreamable::Options o;
  o.getStream = true;
  // No blank line follows the retry line, so it belongs to the same event as the id "g-1". It sets
  // the reopening wait to 40 ms in place of the client's own setting.
  o.getEvents = {"retry: 40\n" + event(logMessage("before"), "g-1")};
  o.getEnds = true;
  FakeStreamable fake(o);
  auto client = queuedClientFor(fake.URL());
  ASSERT_TRUE(client->Initialize().ok());
  EXPECT_EQ(nextLogData(*client), "before");
  // This wait must come before the push of "after", so that the message goes out on the reopened
  // stream and not on the ended one.
  ASSERT_TRUE(testing::Eventually([&] { return fake.Gets().size() == 2; }));
  auto gets = fake.Gets();
  EXPECT_EQ(gets[1].Header("Last-Event-ID"), "g-1");
  EXPECT_EQ(gets[1].Header("Mcp-Session-Id"), "session-1");
  EXPECT_GE(between(gets[0], gets[1]), 40ms);  // the stream's retry time
  fake.Push(event(logMessage("after")));
  EXPECT_EQ(nextLogData(*client), "after");
  // The reopened one stays open: no third GET.
  std::this_thread::sleep_for(150ms);
  // The sleep spans more than three retry times of 40 ms, enough for a needless reopening to be
  // counted.
  EXPECT_EQ(fake.Gets().size(), 2u);
  EXPECT_TRUE(client->Close().ok());
}

TEST(StreamableTransportTest, ReopeningBacksOffDoublingUpToItsBound) {
  FakeStreamable::Options o;
  o.getStream = true;
  o.getEvents = {event(logMessage("once"), "g-1")};
  o.getEnds = true;
  // Only the first GET gets a stream; the ones after it are answered with 503, so the waits grow
  // without a success to reset them.
  o.getStatusAfterFirst = 503;
  FakeStreamable fake(o);
  StreamableOptions options;
  options.streamRetry = 20ms;
  options.maxStreamBackoff = 80ms;
  auto client = clientFor(fake.URL(), options);
  ASSERT_TRUE(client->Initialize().ok());
  // Six GETs give the five gaps that are compared below.
  ASSERT_TRUE(testing::Eventually([&] { return fake.Gets().size() >= 6; }));
  EXPECT_TRUE(client->Close().ok());
  // Taken after Close, when no further GET is due. There may be more than six by then, which the
  // loops allow for.
  auto gets = fake.Gets();
  // After the stream that carried an event: its retry time; after each failure twice the wait before, up to the bound.
  const std::chrono::milliseconds want[] = {20ms, 40ms, 80ms, 80ms, 80ms};
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(i);
    // The times are taken where the server sees the requests, so a gap can come out slightly
    // shorter than the client's wait; the 2 ms allow for that.
    EXPECT_GE(between(gets[i], gets[i + 1]), want[i] - 2ms);
    // The 150 ms are slack for a busy machine. The bound on the wait still shows in the fifth gap:
    // unchecked doubling would make it 320 ms, past the 230 ms allowed here.
    EXPECT_LT(between(gets[i], gets[i + 1]), want[i] + 150ms);
  }
  // Starts at 1 because the first GET has no id to send. The failed attempts must not lose the id
  // from the one stream that worked.
  for (size_t i = 1; i < gets.size(); i++) EXPECT_EQ(gets[i].Header("Last-Event-ID"), "g-1");
}

TEST(StreamableTransportTest, RenewedSessionGetsAStreamOfItsOwn) {
  FakeStreamable::Options o;
  o.getStream = true;
  FakeStreamable fake(o);
  auto client = clientFor(fake.URL());
  ASSERT_TRUE(client->Initialize().ok());
  // The first stream has to be open before the session expires; otherwise there might be no old
  // stream to end, and the count of GETs would prove nothing.
  ASSERT_TRUE(testing::Eventually([&] { return fake.OpenStreams() == 1; }));
  fake.Expire();
  EXPECT_EQ(echoText(client->CallTool("echo", json{{"message", "again"}})), "Echo: again");
  ASSERT_TRUE(testing::Eventually([&] { return fake.Gets().size() == 2; }));
  EXPECT_EQ(fake.Gets()[1].Header("Mcp-Session-Id"), "session-2");
  // The old session's stream was ended, not left beside the new one.
  EXPECT_TRUE(testing::Eventually([&] { return fake.OpenStreams() == 1; }));
  std::this_thread::sleep_for(100ms);
  // Ending the old stream must not be taken for a stream that broke off, which would bring a third
  // GET.
  EXPECT_EQ(fake.Gets().size(), 2u);
  EXPECT_TRUE(client->Close().ok());
}

TEST(StreamableTransportTest, ReplyStreamCutAfterAnEventIDIsResumedByGet) {
  // With the server's own stream open beside it too, as the conformance suite's server has it.
  for (bool getStream : {false, true}) {
    SCOPED_TRACE(getStream ? "beside the server's stream" : "no stream of the server's own");
    FakeStreamable::Options o;
    // The fake breaks off the call's reply stream once, after an event with the id "c-1" and
    // before the response.
    o.cutCalls = 1;
    o.retryMs = 150;
    o.getStream = getStream;
    FakeStreamable fake(o);
    auto client = clientFor(fake.URL());
    ASSERT_TRUE(client->Initialize().ok());
    // The fake holds the resuming stream open after the response: the call
    // must return on the response, not at the stream's end.
    EXPECT_EQ(echoText(client->CallTool("echo", json{{"message", "back"}})), "Echo: back");
    // With the server's own stream open there is another GET as well; it carries no Last-Event-ID
    // and so is filtered out here.
    auto resumed = resumingGets(fake);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].Header("Last-Event-ID"), "c-1");
    EXPECT_EQ(resumed[0].Header("Accept"), "text/event-stream");
    EXPECT_EQ(resumed[0].Header("Mcp-Session-Id"), "session-1");
    auto posts = fake.Requests();
    ASSERT_EQ(posts.back().method, "tools/call");
    // Measured from the call's POST, which comes before the cut, so the gap holds the full retry
    // time and can only be longer.
    EXPECT_GE(between(posts.back(), resumed[0]), 150ms);  // the stream's retry time
    EXPECT_TRUE(client->Close().ok());
  }
}

TEST(StreamableTransportTest, ResumingAReplyIsBounded) {
  struct Case {
    const char* name;
    // With a limit of 3 resumptions, 3 cuts are the reply's stream and the first two resumptions,
    // and the third brings the response. With 4 cuts the third is broken off too and the call
    // fails.
    int cuts;  // the reply's stream included
    int retryMs;
    // In the last case this is 300 ms against a retry time of 5000 ms, so the call ends during the
    // wait and no resuming GET is sent.
    std::chrono::nanoseconds requestTimeout;
    std::string error;  // its start; "" when the call succeeds
    ErrorKind kind;
    size_t resumptions;
  } cases[] = {
      {"the last resumption brings it", kMaxStreamResumptions, 10, 5s, "", ErrorKind::kOther, 3},
      {"one cut too many", kMaxStreamResumptions + 1, 10, 5s,
       "reply ended without the response after 3 resumptions", ErrorKind::kProtocol, 3},
      // A tool call's wait is its own: it ends the resumption when its time is up.
      {"a retry time past the time-out", 1, 5000, 300ms, "timeout waiting for response from remote",
       ErrorKind::kTimeout, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStreamable::Options o;
    o.cutCalls = c.cuts;
    o.retryMs = c.retryMs;
    FakeStreamable fake(o);
    StreamableOptions options;
    options.requestTimeout = c.requestTimeout;
    auto client = clientFor(fake.URL(), options);
    ASSERT_TRUE(client->Initialize().ok());
    auto start = std::chrono::steady_clock::now();
    auto r = client->CallTool("echo", json{{"message", "x"}});
    // Below the 5 s request time-out and the 5000 ms retry time, so a call that sat through either
    // one fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    if (c.error.empty()) {
      EXPECT_EQ(echoText(r), "Echo: x");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().kind(), c.kind);
    }
    auto resumed = resumingGets(fake);
    ASSERT_EQ(resumed.size(), c.resumptions);
    // A resumption has to start from the newest event id, not the first: c-1, then c-2, then c-3.
    // Repeating an old id would ask for events already received.
    for (size_t i = 0; i < resumed.size(); i++) EXPECT_EQ(resumed[i].Header("Last-Event-ID"), "c-" + std::to_string(i + 1));
  }
}

TEST(StreamableTransportTest, CloseEndsTheWaitBeforeAResumptionAtOnce) {
  FakeStreamable::Options o;
  o.cutCalls = 1;
  // Ten seconds, so that the call is sure to be still waiting when Close is made and could not end
  // within the second allowed below by itself.
  o.retryMs = 10000;
  FakeStreamable fake(o);
  auto client = clientFor(fake.URL());
  ASSERT_TRUE(client->Initialize().ok());
  // A starting value that matches none of the checks below, so a call that never stored its result
  // cannot pass for one that was canceled.
  Result<CallToolResult> r = Error("not returned");
  std::thread call([&] { r = client->CallTool("echo", json{{"message", "x"}}); });
  ASSERT_TRUE(testing::Eventually([&] { return fake.Methods().back() == "tools/call"; }));
  std::this_thread::sleep_for(50ms);  // into the wait
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Close().ok());
  // The join is inside the measured time, so the waiting call has to end promptly and not just
  // Close. It also makes reading r sound, since the other thread has finished writing it.
  call.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "client closed");
  EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled);
  // The canceled wait must not be followed by the GET it was waiting for.
  EXPECT_TRUE(resumingGets(fake).empty());
}

// Some servers answer a stale session with 400 instead of 404. A 400 can mean many other things,
// so it counts as stale only when its body mentions the session, in upper or lower case.
TEST(StreamableTransportTest, BadRequestNamingTheSessionRenewsItOnce) {
  struct Case {
    const char* name;
    std::string body;
    bool renewed;
  } cases[] = {
      {"the official server's answer to a stale session",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":null})", true},
      {"named in another case", "bad request: unknown SESSION", true},
      {"another reason", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Bad Request: invalid body"},"id":null})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStreamable::Options o;
    // What the fake answers to a request whose session it no longer knows, in place of its usual
    // 404.
    o.staleStatus = 400;
    o.staleBody = c.body;
    FakeStreamable fake(o);
    auto client = clientFor(fake.URL());
    ASSERT_TRUE(client->Initialize().ok());
    fake.Expire();
    auto r = client->CallTool("echo", json{{"message", "again"}});
    if (c.renewed) {
      EXPECT_EQ(echoText(r), "Echo: again");
      EXPECT_EQ(transportOf(*client).SessionID(), "session-2");
      EXPECT_EQ(fake.Methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call",
                                                          "initialize", "notifications/initialized", "tools/call"}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::kHTTPStatus);
      EXPECT_EQ(r.error().status(), 400);
      EXPECT_EQ(r.error().message(), "request failed with status 400: " + c.body);
      // Three requests only: without a mention of the session there is neither a new handshake nor
      // a repeat, and the caller gets the status and the body as they came.
      EXPECT_EQ(fake.Methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call"}));
    }
  }
}

TEST(StreamableTransportTest, StaleSessionThatKeepsFailingWith400IsRenewedOnlyOnce) {
  FakeStreamable::Options o;
  // With the answer below, the renewed session is refused in the same words, which taken alone
  // would again call for a renewal.
  o.forgetAll = true;
  o.staleStatus = 400;
  o.staleBody = "Bad Request: No valid session ID provided";
  FakeStreamable fake(o);
  auto client = clientFor(fake.URL());
  ASSERT_TRUE(client->Initialize().ok());
  auto r = client->CallTool("echo", json{{"message", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "request failed with status 400: Bad Request: No valid session ID provided");
  // The limit of one renewal holds for the 400 as it does for the 404: one new handshake, one
  // repeat, and then the second refusal goes to the caller.
  EXPECT_EQ(fake.Methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call",
                                                      "initialize", "notifications/initialized", "tools/call"}));
}

}  // namespace
}  // namespace tev
