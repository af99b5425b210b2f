/*
 * Runs an HTTP client and an SSE-based MCP client against servers living in the same process.
 * Connect opens a GET stream and takes the stream's first event as the address for messages;
 * requests then leave as POSTs, while their answers come back on the stream and are matched by id.
 * Stream items that answer no request and are not dropped land in a notification queue, which the
 * helpers here read with a time limit. Tests script the fake platform before connecting, and some
 * use a full request as a barrier: once its answer is in, the reader has dealt with what was sent
 * before it.
 */
#include "mcp/sse_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_platform.h"
#include "base/format.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::FakePlatform;

// The server holds the body back until the test releases it, so a status seen before that can only
// have come from the head. A client that reported the head along with the first data would run
// into the 5 s limit.
TEST(HttpClientHeadTest, HeadOfAnIdleStreamArrivesBeforeAnyBodyByte) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  testing::FakeServer server;
  server.server().Get("/idle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      std::unique_lock<std::mutex> lock(mu);
      // Blocks the server's thread, so neither a body byte nor the end of the body goes out until
      // release is set.
      cv.wait(lock, [&] { return release; });
      sink.done();
      return true;
    });
  });
  server.Start();
  HttpClient client;
  HttpRequest req;
  req.url = server.URL() + "/idle";
  Queue<long> heads(1);
  HttpStreamHandler handler;
  handler.onHead = [&](const HttpResponse& head) {
    heads.TryPut(head.status);
    return true;
  };
  handler.onData = [](std::string_view) { return true; };
  // Do returns only when the body ends, so it needs its own thread while the test watches for the
  // head.
  std::thread reader([&] { (void)client.Do(req, nullptr, &handler); });
  Select sel;
  std::optional<long> status;
  bool closed = false;
  int got = sel.Recv(heads, status, closed);
  sel.After(5s);
  // Wait returns the number of the case that fired, so anything other than the queue's number is
  // the timer. The result is stored, not asserted here: an ASSERT would leave the function with
  // the reader still joinable, and destroying such a std::thread ends the process.
  bool seen = sel.Wait() == got;
  {
    // Setting the flag under the mutex keeps the waiter from missing the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  reader.join();
  ASSERT_TRUE(seen) << "the status waited for the first body byte";
  EXPECT_EQ(status, 200);
}

// A head handler that returns false stops the exchange early. With an empty reply nothing is left
// unread, so the connection must stay usable for the next request.
TEST(HttpClientHeadTest, StoppingAtTheHeadOfAnEmptyReplyKeepsTheConnection) {
  std::mutex mu;
  std::vector<int> clientPorts;
  testing::FakeServer server;
  server.server().Post("/m", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    // The client's source port stands for its TCP connection: three equal ports mean the three
    // POSTs shared one.
    clientPorts.push_back(req.remote_port);
    res.status = 202;
  });
  server.Start();
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  req.url = server.URL() + "/m";
  req.body = "{}";
  HttpStreamHandler handler;
  // Returns false for the 202 that the server sends, so each of the three requests is stopped at
  // its head.
  handler.onHead = [](const HttpResponse& head) { return head.status != 202; };
  for (int i = 0; i < 3; i++) {
    auto r = client.Do(req, nullptr, &handler);
    // Stopping from the handler is not an error: Do still succeeds and reports the status it had
    // read.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 202);
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(clientPorts.size(), 3u);
  EXPECT_EQ(clientPorts[1], clientPorts[0]);
  EXPECT_EQ(clientPorts[2], clientPorts[0]);
}

// ---- The client against the fake platform ----

SSEOptions quick() {
  // These are upper bounds that end a hanging test within seconds. Tests that expect a time-out
  // shorten the one they are about.
  SSEOptions o;
  o.requestTimeout = 5s;
  o.responseTimeout = 5s;
  o.endpointTimeout = 5s;
  return o;
}

// For tests that move many megabytes: a sanitized build parses them many times
// slower, and a loaded machine slower still.
SSEOptions bulky() {
  SSEOptions o = quick();
  // The endpoint time-out stays at 5 s, because the bulk is sent only after Connect has returned.
  if (testing::kSanitized) o.requestTimeout = o.responseTimeout = 60s;
  return o;
}
constexpr auto kBulkyWait = testing::kSanitized ? 60s : 10s;

// kClosed is the regular end of the queue; kTimeout means it stayed open but silent, which drain
// reports as a failure.
enum class Got { kItem, kClosed, kTimeout };

// An item as text: the message written out, or "not JSON".
std::string describe(const StreamNotification& n) {
  // An update is shown from its own record, not from Message. A URI of "u" with no text gives
  // "update u ", with the space at the end kept.
  if (n.Update) return "update " + n.Update->URI + " " + n.Update->Text;
  return n.Invalid ? "not JSON" : WriteJSON(n.Message);
}

// Waits on the queue and a timer together, so a missing item costs the time-out and does not hang
// the test. The out pointer may be null when only the kind of result matters.
Got nextItem(NotificationQueue& q, StreamNotification* out, std::chrono::milliseconds timeout = 5s) {
  Select sel;
  std::optional<StreamNotification> item;
  bool closed = false;
  int got = sel.Recv(q, item, closed);
  sel.After(timeout);
  if (sel.Wait() != got) return Got::kTimeout;
  // The queue's case also fires when the queue is closed; item is then left empty, which is how
  // the two are told apart.
  if (!item) return Got::kClosed;
  if (out) *out = std::move(*item);
  return Got::kItem;
}

// Reads through the other overload and turns the item into text. The pointer's type picks the
// overload, and out keeps its old value when no item came.
Got nextItem(NotificationQueue& q, std::string* out, std::chrono::milliseconds timeout = 5s) {
  StreamNotification n;
  Got g = nextItem(q, &n, timeout);
  if (g == Got::kItem && out) *out = describe(n);
  return g;
}

// Every item until the queue closes (bounded in time).
std::vector<std::string> drain(NotificationQueue& q) {
  std::vector<std::string> items;
  std::string item;
  for (;;) {
    // The limit starts afresh for each item, so a long but steady run of items does not time out.
    Got g = nextItem(q, &item);
    if (g != Got::kItem) {
      // A time-out marks the test as failed but still returns the items so far, so the caller's
      // comparison shows what did arrive.
      EXPECT_EQ(g, Got::kClosed) << "the queue never closed";
      return items;
    }
    items.push_back(item);
  }
}

// The message endpoint the client's transport was given.
const std::string& endpointOf(MCPClient& client) {
  // The cast is unchecked, so the client must have an SSE transport, as those built by
  // NewSSEClient do.
  return static_cast<SSETransport&>(client.transport()).messageEndpoint();
}

// The JSON text as the items show it.
std::string canonical(const std::string& text) { return WriteJSON(json::parse(text)); }

// Gives each test its own platform and a slot for one client. Tests that need several clients, or
// a differently scripted platform, create them locally.
class MCPClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<MCPClient> connect(SSEOptions options = quick(), const std::string& token = "tok",
                                     const std::string& suffix = "") {
    client = NewSSEClient(platform.URL() + suffix, token, std::move(options));
    Status st = client->Connect();
    // EXPECT is used because ASSERT needs a function that returns void. A failed Connect is
    // therefore recorded, and the client is returned all the same.
    EXPECT_TRUE(st.ok()) << st.error().message();
    return client;
  }

  // Declared before the client, so it is destroyed after it: the client can shut its stream down
  // while the server still runs.
  FakePlatform platform;
  std::shared_ptr<MCPClient> client;
};

TEST_F(MCPClientTest, StreamURLFromBaseURL) {
  struct Case {
    std::string suffix, target;
  };
  // One slash at the end is dropped, then "/mcp" is added unless the path already ends in it. So
  // "/prefix/" becomes "/prefix/mcp", "/mcp" stays as it is, and "//" loses one slash and becomes
  // "//mcp".
  const Case cases[] = {
      {"", "/mcp"}, {"/", "/mcp"}, {"/mcp", "/mcp"}, {"/prefix", "/prefix/mcp"}, {"/prefix/", "/prefix/mcp"},
      {"/prefix/mcp", "/prefix/mcp"}, {"//", "//mcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("base suffix \"" + c.suffix + "\"");
    // The cases share one platform, whose record of streams keeps growing, so each case counts
    // from where the last one stopped.
    size_t before = platform.StreamRequests().size();
    auto cl = NewSSEClient(platform.URL() + c.suffix, "", quick());
    Status st = cl->Connect();
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto reqs = platform.StreamRequests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().target, c.target);
    // The session number follows the count of streams opened on this platform: the first case gets
    // 1, the second 2.
    EXPECT_EQ(endpointOf(*cl), "/mcp/message?sessionId=" + std::to_string(before + 1));
  }
}

TEST_F(MCPClientTest, HeadersCarryTheTokenOnlyWhenSet) {
  for (std::string token : {"", "secret"}) {
    SCOPED_TRACE("token \"" + token + "\"");
    // A fresh platform per token, so that at(0) below finds this case's requests.
    FakePlatform p;
    auto cl = NewSSEClient(p.URL(), token, quick());
    ASSERT_TRUE(cl->Connect().ok());
    ASSERT_TRUE(cl->ListResources().ok());

    auto get = p.StreamRequests().at(0);
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.Header("Accept"), "text/event-stream");
    EXPECT_EQ(get.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(get.Header("Connection"), "keep-alive");
    auto post = p.Requests().at(0);
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.Header("Content-Type"), "application/json");
    for (const auto& r : {get, post}) {
      // Tests for the header's presence, not its value: without a token the header must be absent,
      // not sent as a bare "Bearer ".
      EXPECT_EQ(r.HasHeader("Authorization"), !token.empty());
      if (!token.empty()) {
        EXPECT_EQ(r.Header("Authorization"), "Bearer " + token);
      }
    }
  }
}

// Connect can fail at three stages, each with its own wording: no server to reach, a URL that no
// request can be made from, and a status that refuses the stream.
TEST_F(MCPClientTest, ConnectFailures) {
  int deadPort;
  {
    // The server is started only to be given a free port. It is destroyed at the end of this
    // block, which leaves a port where nothing listens.
    testing::FakeServer s;
    s.Start();
    deadPort = s.Port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort);
  auto cl = NewSSEClient(dead, "tok", quick());
  Status st = cl->Connect();
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix. The text after it comes from the failed connection
  // attempt and is not pinned down here.
  EXPECT_EQ(st.error().message().rfind("failed to connect to SSE: Get \"" + dead + "/mcp\": ", 0), 0u)
      << st.error().message();

  cl = NewSSEClient("http://bad host", "tok", quick());
  st = cl->Connect();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("failed to create SSE request: ", 0), 0u) << st.error().message();

  // The reply's body is given to show that it stays out of the error: only the status is reported.
  platform.SetStreamStatus(401, "who are you");
  cl = NewSSEClient(platform.URL(), "tok", quick());
  st = cl->Connect();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "SSE connection failed with status: 401");
  // The queue may close slightly after Connect has returned its error, so a first look that finds
  // it open is followed by polling.
  EXPECT_TRUE(cl->Notifications()->IsClosed() || testing::Eventually([&] { return cl->Notifications()->IsClosed(); }));
}

TEST_F(MCPClientTest, EndpointTimeoutLeavesTheStreamOpen) {
  // With no endpoint event scripted, Connect has nothing to finish on and must run into its
  // time-out.
  platform.SetEndpoint(std::nullopt);
  auto opts = quick();
  opts.endpointTimeout = 100ms;
  client = NewSSEClient(platform.URL(), "tok", opts);
  auto start = std::chrono::steady_clock::now();
  Status st = client->Connect();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "timeout waiting for SSE endpoint event");
  // The lower bound shows that Connect really waited. The upper one lies well under the 5 s of the
  // other time-outs, so neither of those can have ended it.
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 3s);
  // The reader still runs: a late event reaches the queue.
  platform.SendEndpoint("/late");
  StreamNotification item;
  ASSERT_EQ(nextItem(*client->Notifications(), &item), Got::kItem);
  ASSERT_TRUE(item.Invalid);  // a path is no JSON text: the intake says so
  // The failed Connect did not drop the stream: the platform still counts one as open.
  EXPECT_EQ(platform.OpenStreams(), 1u);
}

// The first item off the stream is offered as the endpoint whatever its event,
// so its text must outlive its parse even when it is large enough for the
// reader to give a message's buffer back early.
TEST_F(MCPClientTest, ALargeMessageAheadOfTheEndpointIsOfferedWhole) {
  platform.SetEndpoint(std::nullopt);
  // Four times the size from which a buffer is given back early, so the text is well inside that
  // case.
  const std::string pad(4 * kKeptBufferBytes, 'p');
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"pad":")" + pad + "\"}}";
  client = NewSSEClient(platform.URL(), "tok", quick());
  // Sends from a second thread because Connect blocks this one, and waits for the stream first so
  // that there is a connection to send on.
  std::thread sender([&] {
    platform.WaitForOpenStreams(1);
    platform.SendMessage(note);
  });
  Status st = client->Connect();
  sender.join();
  ASSERT_TRUE(st.ok()) << st.error().message().substr(0, 200);
  // Compares inside EXPECT_TRUE because EXPECT_EQ would print both huge strings on failure; the
  // message shows the first 200 bytes.
  EXPECT_TRUE(endpointOf(*client) == note) << endpointOf(*client).substr(0, 200);
}

TEST_F(MCPClientTest, StreamClosingAtOnceIsSuccessWithoutEndpoint) {
  platform.SetEndpoint(std::nullopt);
  // Called before the client connects, so the stream ends as soon as it is opened. Connect takes
  // that as success and leaves the endpoint empty.
  platform.EndStream();
  connect();
  EXPECT_EQ(endpointOf(*client), "");
  EXPECT_TRUE(client->Notifications()->IsClosed());
}

TEST_F(MCPClientTest, AbortEndsConnectPromptly) {
  platform.SetEndpoint(std::nullopt);
  DoneSignal abort;
  auto opts = quick();
  // Far longer than the 3 s checked below, so a quick return can only be due to the abort.
  opts.endpointTimeout = 30s;
  // The copy kept in the options shares its state with abort, so closing abort later reaches the
  // waiting client.
  opts.abort = abort;
  client = NewSSEClient(platform.URL(), "tok", opts);
  std::thread aborter([&] {
    platform.WaitForOpenStreams(1);
    abort.Close();
  });
  auto start = std::chrono::steady_clock::now();
  Status st = client->Connect();
  auto took = std::chrono::steady_clock::now() - start;
  aborter.join();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("context canceled"), std::string::npos) << st.error().message();
  EXPECT_LT(took, 3s);
  // An abort closes the queue and leaves no item behind, not even one telling of the error.
  EXPECT_EQ(drain(*client->Notifications()), std::vector<std::string>{});
  EXPECT_TRUE(platform.WaitForOpenStreams(0));

  // Already aborted before Connect: nothing waits.
  auto late = NewSSEClient(platform.URL(), "tok", opts);
  // The options still hold the signal closed above, so this client is cancelled from the start.
  st = late->Connect();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("context canceled"), std::string::npos) << st.error().message();
}

// Sends one event of each kind, then compares the whole queue. What is missing from the list
// matters as much as what is in it.
TEST_F(MCPClientTest, ReaderRoutesEveryKindOfEvent) {
  connect();
  platform.SendEndpoint("/second");
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"u"}})";
  platform.SendMessage(note);
  platform.SendMessage("not json");
  platform.SendMessage(R"({"jsonrpc":"2.0","id":{"a":1},"result":{}})");
  platform.SendMessage(R"({"jsonrpc":"2.0","id":[1],"result":{}})");
  platform.SendMessage(R"({"jsonrpc":"2.0","id":99,"result":{}})");
  platform.SendMessage(R"({"jsonrpc":"2.0","id":"1","result":{}})");
  platform.SendEvent("ping", "{}");
  platform.SendMessage(R"({"jsonrpc":"2.0","id":null,"method":"m"})");
  platform.SendMessage("[1,2]");
  // A block with an event line but no data line still counts as a message. Its text is empty,
  // which is no JSON, so it ends up as the last "not JSON".
  platform.SendRaw("event: message\n\n");
  platform.EndStream();
  // In order: the second endpoint's path, the update, the bad text, the message with a null id and
  // a method, the array, and the block without data. The four results that nobody waits for and
  // the "ping" event leave no item.
  EXPECT_EQ(drain(*client->Notifications()),
            (std::vector<std::string>{"not JSON", "update u ", "not JSON",
                                      canonical(R"({"jsonrpc":"2.0","id":null,"method":"m"})"), "[1,2]", "not JSON"}));
  // The stream's end leaves requests to their own time-out, not "connection closed".
  EXPECT_FALSE(client->transport().correlator().IsClosed());
  // An endpoint event after the first is treated as an ordinary item and does not change where
  // requests go.
  EXPECT_EQ(endpointOf(*client), "/mcp/message?sessionId=1");
}

// What a consumer takes: the i of each message, or -1 for a marker of drops.
struct Taken {
  std::vector<int> kept;
  size_t markers = 0;
  size_t told = 0;  // the drops the markers counted when taken
};
// Takes what is waiting without blocking. The caller must first make sure that the reader has
// caught up, or items still on their way are missed.
Taken takeWaiting(NotificationQueue& q) {
  Taken t;
  while (auto item = q.TryGet()) {
    StreamNotification& n = *item;
    if (n.Drops) {
      t.markers++;
      // Take reads the count and ends the run, so a later drop is counted by a new marker.
      t.told += n.Drops->Take();
      t.kept.push_back(-1);
      continue;
    }
    // A message without a number here makes get throw, so the test would also fail if the "small"
    // message had been kept.
    t.kept.push_back(n.Message["params"]["i"].get<int>());
  }
  return t;
}

TEST_F(MCPClientTest, HandOverIsBoundedInBytesAndARunOfDropsIsToldWithoutALaterMessage) {
  connect(bulky());
  // Nothing is taken while the reader works, so the hand-over really fills: 16
  // messages that weigh 1 MiB each with their records fill it exactly; a small one
  // and two more big ones are then dropped, and nothing follows them.
  const size_t big = (1 << 20) - kNotificationRecordBytes;
  auto message = [](int i, size_t size) {
    std::string m = R"({"method":"n","params":{"i":)" + std::to_string(i) + R"(,"pad":")";
    // Leaves three bytes for the closing quote and braces, so the text is exactly size bytes long
    // however many digits i has.
    m.append(size - m.size() - 3, 'x');
    return m + "\"}}";
  };
  for (int i = 0; i < 16; i++) platform.SendMessage(message(i, big));
  // The queue is full to the byte by now, so even this short message is dropped. It starts the run
  // that the next two join.
  platform.SendMessage(R"({"method":"small"})");
  for (int i = 16; i < 18; i++) platform.SendMessage(message(i, big));
  // Its answer comes after the messages on the stream: the reader has dealt with them.
  ASSERT_TRUE(client->ListTools().ok());
  // The marker is already waiting as well, so it adds nothing to the byte count.
  EXPECT_EQ(client->Notifications()->Bytes(), kMaxWaitingNotificationBytes);
  ASSERT_FALSE(client->Notifications()->IsClosed());

  Taken t = takeWaiting(*client->Notifications());
  // 16 messages and one marker. The marker stands for three drops: the small message and the big
  // ones numbered 16 and 17.
  ASSERT_EQ(t.kept.size(), 17u);
  EXPECT_EQ(t.kept.front(), 0);
  EXPECT_EQ(t.kept[15], 15);
  EXPECT_EQ(t.kept.back(), -1) << "the run's marker waits where the run began";
  EXPECT_EQ(t.markers, 1u);
  EXPECT_EQ(t.told, 3u);
  EXPECT_EQ(client->Notifications()->Bytes(), 0u);

  // The stream's end adds nothing: the run was told already.
  platform.EndStream();
  ASSERT_TRUE(testing::Eventually([&] { return client->Notifications()->IsClosed(); }, kBulkyWait));
  t = takeWaiting(*client->Notifications());
  EXPECT_TRUE(t.kept.empty());
}

// A marker counts the drops up to its taking; the next drop after that starts a new run.
TEST_F(MCPClientTest, DropsCountInTheWaitingMarkerUntilItIsTaken) {
  connect(bulky());
  // Half of the 16 MiB that may wait, so two messages fit and a third does not.
  const size_t big = 8 << 20;
  // The JSON around the padding takes 38 bytes for an i of one digit. Allowing 40 keeps each
  // message just under 8 MiB, so that two stay within the limit.
  std::string pad(big - kNotificationRecordBytes - 40, 'x');
  auto message = [&](int i) { return R"({"method":"n","params":{"i":)" + std::to_string(i) + R"(,"p":")" + pad + "\"}}"; };
  // The i of each item taken, or -1 with a marker's count.
  auto drain = [&] {
    // This local drain hides the helper of the same name. It does not wait for the queue to close
    // but returns once nothing is waiting.
    std::vector<std::pair<int, size_t>> got;
    while (auto item = client->Notifications()->TryGet()) {
      StreamNotification& n = *item;
      if (n.Drops) {
        got.emplace_back(-1, n.Drops->Take());
      } else {
        got.emplace_back(n.Message["params"]["i"].get<int>(), 0);
      }
    }
    return got;
  };
  // Two fit; the third is dropped and marked.
  for (int i = 0; i < 3; i++) platform.SendMessage(message(i));
  // Each answer comes after the messages before it: the reader has dealt with them.
  ASSERT_TRUE(client->ListTools().ok());
  StreamNotification n;
  ASSERT_EQ(nextItem(*client->Notifications(), &n), Got::kItem);
  EXPECT_EQ(n.Message["params"]["i"], 0);
  // Taking one made room for the fourth, behind the marker; the next two join it.
  for (int i = 3; i < 6; i++) platform.SendMessage(message(i));
  ASSERT_TRUE(client->ListTools().ok());
  // Message 0 was taken above. Message 2 started the run, 3 fitted into the freed room behind the
  // marker, and 4 and 5 were added to the marker still waiting: three drops in all.
  EXPECT_EQ(drain(), (std::vector<std::pair<int, size_t>>{{1, 0}, {-1, 3}, {3, 0}}));
  for (int i = 6; i < 9; i++) platform.SendMessage(message(i));
  ASSERT_TRUE(client->ListTools().ok());
  // The queue was empty again, so 6 and 7 fit. The old marker has been taken, so dropping 8 makes
  // a new one with a count of 1.
  EXPECT_EQ(drain(), (std::vector<std::pair<int, size_t>>{{6, 0}, {7, 0}, {-1, 1}}));
}

TEST_F(MCPClientTest, OverLongStreamLineIsSkippedAndTheNextEventArrives) {
  connect();
  // The "data: " in front takes the line past the limit, although the run of x alone would just
  // meet it.
  platform.SendRaw("event: message\ndata: " + std::string(kMaxLineBytes, 'x') + "\n\n");
  platform.SendResourceUpdated("tev://tasks/1", "after");
  std::string item;
  ASSERT_EQ(nextItem(*client->Notifications(), &item, 10s), Got::kItem);
  EXPECT_EQ(item, "not JSON");  // the block lost its data line, not its event
  ASSERT_EQ(nextItem(*client->Notifications(), &item, 10s), Got::kItem);
  // An update, taken out of its message by the stream's reader.
  EXPECT_EQ(item, "update tev://tasks/1 after");
  EXPECT_FALSE(client->Notifications()->IsClosed());
}

// Walks through start-up as a whole and compares the bodies as exact text, so key order, left-out
// fields and the numbering of ids are all fixed here.
TEST_F(MCPClientTest, StartUpSequenceIdsAndBodies) {
  platform.SetTools(json::parse(R"([{"name":"graphql_query","description":"Run a query","inputSchema":{"type":"object",
      "properties":{"query":{"type":"string","description":"GraphQL"}},"required":["query"]}}])"));
  platform.SetResources(json::parse(R"([{"uri":"tev://tasks","name":"Tasks"},{"uri":"tev://messages","name":"Messages"}])"));
  connect();
  auto init = client->Initialize();
  ASSERT_TRUE(init.ok()) << init.error().message();
  EXPECT_EQ(init->ServerInfo.Name, "TEV Platform");
  EXPECT_EQ(init->ServerInfo.Version, "1.0.0");
  auto tools = client->ListTools();
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].InputSchema.Properties["query"].Description, "GraphQL");
  auto resources = client->ListResources();
  ASSERT_TRUE(resources.ok()) << resources.error().message();
  ASSERT_EQ(resources->size(), 2u);
  // Subscribing in the listed order gives these requests the ids 4 and 5.
  for (const auto& r : *resources) ASSERT_TRUE(client->SubscribeResource(r.URI).ok());

  std::vector<std::string> bodies;
  for (const auto& r : platform.Requests()) bodies.push_back(r.body);
  // Ids count requests only: the initialized notification carries none and uses none up, so
  // tools/list gets 2. Requests without parameters leave "params" out.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                        R"("capabilities":{"roots":{}},"clientInfo":{"name":"TEV Agent","version":"1.0.0"}}})",
                        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                        R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
                        R"({"jsonrpc":"2.0","id":4,"method":"resources/subscribe","params":{"uri":"tev://tasks"}})",
                        R"({"jsonrpc":"2.0","id":5,"method":"resources/subscribe","params":{"uri":"tev://messages"}})",
                    }));
  for (const auto& r : platform.Requests()) EXPECT_EQ(r.target, "/mcp/message?sessionId=1");
}

TEST_F(MCPClientTest, InitializedNotificationOnlyAfterSuccessAndItsFailureIgnored) {
  // The last argument limits the refusal to this one method, so initialize itself is still
  // answered.
  platform.SetPostReply(500, "no thanks", "notifications/initialized");
  connect();
  auto init = client->Initialize();
  ASSERT_TRUE(init.ok()) << init.error().message();
  ASSERT_EQ(platform.Messages().size(), 2u);
  EXPECT_EQ(platform.Messages()[1]["method"], "notifications/initialized");

  FakePlatform refusing;
  refusing.SetHandler([](const std::string&, const json&, const json& id) -> std::optional<json> {
    // A message without an id is a notification and gets no answer; the others are refused.
    if (id.is_null()) return std::nullopt;
    return FakePlatform::ErrorFor(id, -32600, "unsupported");
  });
  auto cl = NewSSEClient(refusing.URL(), "tok", quick());
  ASSERT_TRUE(cl->Connect().ok());
  auto failed = cl->Initialize();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "RPC error -32600: unsupported");
  // Just the initialize request arrived: after a refusal the initialized notification must not
  // follow.
  EXPECT_EQ(refusing.Messages().size(), 1u);
}

TEST_F(MCPClientTest, ResponseIdMatching) {
  struct Case {
    std::string id;
    bool matches;
  };
  // The request's id is 1. A number is cut to its whole part, so 1.9 still matches, while text, a
  // boolean, an array, or a number as large as 1e300 matches nothing.
  const Case cases[] = {
      {"1", true}, {"1.0", true}, {"1.9", true}, {"\"1\"", false}, {"true", false}, {"[1]", false}, {"1e300", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("id " + c.id);
    FakePlatform p;
    // Puts the hand-written answer on the stream and returns nothing, so that the platform adds no
    // proper answer of its own.
    p.SetHandler([&](const std::string&, const json&, const json&) -> std::optional<json> {
      p.SendMessage(R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"result":{"tools":[]}})");
      return std::nullopt;
    });
    auto opts = quick();
    // Kept short because the cases without a match wait it out in full.
    opts.responseTimeout = 200ms;
    auto cl = NewSSEClient(p.URL(), "tok", opts);
    ASSERT_TRUE(cl->Connect().ok());
    auto tools = cl->ListTools();
    if (c.matches) {
      EXPECT_TRUE(tools.ok()) << tools.error().message();
    } else {
      ASSERT_FALSE(tools.ok());
      EXPECT_EQ(tools.error().message(), "timeout waiting for response");
      // Unmatchable responses are dropped, not passed on as notifications.
      p.EndStream();
      EXPECT_EQ(drain(*cl->Notifications()), std::vector<std::string>{});
    }
    // The waiting slot must be gone after a time-out as well as after an answer, or slots would
    // pile up.
    EXPECT_EQ(cl->transport().correlator().PendingCount(), 0u);
  }
}

TEST_F(MCPClientTest, ResponseIsDeliveredOnceThenDropped) {
  platform.SetHandler([&](const std::string&, const json&, const json& id) -> std::optional<json> {
    std::string r = WriteJSON(FakePlatform::ResultFor(id, {{"tools", json::array()}}));
    // The first copy fills the waiting slot and frees it. The second finds nobody waiting and is
    // dropped, so the queue below stays empty.
    platform.SendMessage(r);
    platform.SendMessage(r);
    return std::nullopt;
  });
  connect();
  ASSERT_TRUE(client->ListTools().ok());
  platform.EndStream();
  EXPECT_EQ(drain(*client->Notifications()), std::vector<std::string>{});
}

TEST_F(MCPClientTest, ResponseOnTheStreamBeforeThePostReply) {
  // The answer goes onto the stream while the POST is still waiting for its reply. The request
  // must therefore be registered before it is sent, or the early answer would be dropped and the
  // call would time out.
  platform.SetReplyDelay(300ms);
  connect();
  auto start = std::chrono::steady_clock::now();
  auto tools = client->ListTools();
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  // The reply came last, so the response had waited in the registered slot.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(MCPClientTest, BodyOfA200ReplyIsNotTheResponse) {
  platform.SetHandler([](const std::string&, const json&, const json&) { return std::optional<json>(); });
  // This body would be a fitting answer to request 1 if it came on the stream. In the reply to a
  // POST it is ignored, and the call waits until it times out.
  platform.SetPostReply(200, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
  auto opts = quick();
  opts.responseTimeout = 150ms;
  connect(opts);
  auto tools = client->ListTools();
  ASSERT_FALSE(tools.ok());
  EXPECT_EQ(tools.error().message(), "timeout waiting for response");
}

TEST_F(MCPClientTest, AcceptedRepliesWithABodyKeepTheConnection) {
  // Servers answer "202 Accepted" with the word as a chunked body; aborting that
  // body used to cost a new TCP connection for every request.
  platform.SetPostReplyChunked(true);
  platform.SetPostReply(202, "Accepted");
  connect();
  ASSERT_TRUE(client->Initialize().ok());
  ASSERT_TRUE(client->ListTools().ok());
  // Start-up makes three POSTs: initialize, its notification and tools/list. They must already
  // share one connection.
  const size_t afterStartUp = platform.PostConnections();
  EXPECT_EQ(afterStartUp, 1u);
  for (int i = 0; i < 200; i++) {
    auto r = client->CallTool("query", json{{"query", "{ tasks { id } }"}});
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
  }
  EXPECT_EQ(platform.PostConnections(), afterStartUp);
}

TEST_F(MCPClientTest, AcceptedReplyBodyIsReadUpToItsBound) {
  struct Case {
    const char* name;
    size_t bodyBytes;
    int status;
    size_t connections;  // for three requests
  };
  // A reply body is read to its end up to 64 KiB, which leaves the connection free for the next
  // request. One byte more and the rest stays unread, so the connection is given up: three
  // requests then need three connections, though each still succeeds.
  const Case cases[] = {
      {"200 with a body at the bound", 64 * 1024, 200, 1},
      {"202 with a body at the bound", 64 * 1024, 202, 1},
      {"202 with a body one byte past it: taken, but on a new connection each", 64 * 1024 + 1, 202, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    p.SetPostReplyChunked(true);
    p.SetPostReply(c.status, std::string(c.bodyBytes, 'a'));
    auto cl = NewSSEClient(p.URL(), "tok", quick());
    ASSERT_TRUE(cl->Connect().ok());
    for (int i = 0; i < 3; i++) {
      auto tools = cl->ListTools();
      ASSERT_TRUE(tools.ok()) << tools.error().message();
    }
    EXPECT_EQ(p.PostConnections(), c.connections);
  }
}

TEST_F(MCPClientTest, RequestErrors) {
  struct Case {
    const char* name;
    std::optional<json> response;  // put on the stream; the id is filled in
    int postStatus;
    std::string postBody;
    std::string want;
  };
  // Long text is cut at 4096 bytes and followed by its full length: 5 << 20 gives 5242880, and one
  // byte past the limit gives 4097. An error object wins over a result beside it, and even an
  // empty one counts as an error, with code 0.
  const Case cases[] = {
      {"status other than 200/202 with its body", std::nullopt, 404, "no such session",
       "request failed with status 404: no such session"},
      {"status 500 without body", std::nullopt, 500, "", "request failed with status 500: "},
      {"body at the quoting limit", std::nullopt, 503, std::string(kMaxQuotedBytes, 'e'),
       "request failed with status 503: " + std::string(kMaxQuotedBytes, 'e')},
      {"long body cut", std::nullopt, 503, std::string(5 << 20, 'e'),
       "request failed with status 503: " + std::string(kMaxQuotedBytes, 'e') + "... (5242880 bytes)"},
      {"long RPC error message cut",
       json{{"jsonrpc", "2.0"}, {"error", {{"code", -1}, {"message", std::string(kMaxQuotedBytes + 1, 'r')}}}}, 202, "",
       "RPC error -1: " + std::string(kMaxQuotedBytes, 'r') + "... (4097 bytes)"},
      {"negative error code beside a result",
       json::parse(R"({"jsonrpc":"2.0","result":{"tools":[]},"error":{"code":-32602,"message":"bad params"}})"), 202, "",
       "RPC error -32602: bad params"},
      {"empty error object", json::parse(R"({"jsonrpc":"2.0","error":{}})"), 202, "", "RPC error 0: "},
      {"response of the wrong shape", json::parse(R"({"jsonrpc":"2.0","error":"boom"})"), 202, "",
       "failed to parse response: json: cannot unmarshal string into field JSONRPCResponse.error of type object"},
      {"result of the wrong shape",
       json::parse(R"({"jsonrpc":"2.0","result":{"tools":[{"name":"t","inputSchema":{"properties":{"p":{"type":{"x":1}}}}}]}})"),
       202, "",
       "failed to parse result: json: cannot unmarshal object into field "
       "ListToolsResult.tools.inputSchema.properties.p.type of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    p.SetPostReply(c.postStatus, c.postBody);
    // The answer is copied for each call so that it can carry the id of the request at hand.
    // Without one the stream stays silent and the POST's status alone decides.
    p.SetHandler([&](const std::string&, const json&, const json& id) -> std::optional<json> {
      if (!c.response) return std::nullopt;
      json r = *c.response;
      r["id"] = id;
      return r;
    });
    auto cl = NewSSEClient(p.URL(), "tok", quick());
    ASSERT_TRUE(cl->Connect().ok());
    auto tools = cl->ListTools();
    ASSERT_FALSE(tools.ok());
    EXPECT_EQ(tools.error().message(), c.want);
    EXPECT_EQ(cl->transport().correlator().PendingCount(), 0u);
    // A failed request used its id up.
    (void)cl->ListResources();
    // The second call is made for its message alone and its result does not matter. Its id must be
    // 2, as ids are not handed out again after a failure.
    auto msgs = p.Messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1]["id"], 2);
  }
}

// Two separate limits apply to a request: one on the POST and its reply, one on the answer that
// comes by the stream. Each half makes one of them short and leaves the other at 5 s.
TEST_F(MCPClientTest, PostTimeoutAndResponseTimeout) {
  platform.SetHandler([](const std::string&, const json&, const json&) { return std::optional<json>(); });
  // The reply comes 2 s late, far beyond the 100 ms allowed for the POST. The call must end before
  // it arrives, hence the bound of 1500 ms below.
  platform.SetReplyDelay(2s);
  auto opts = quick();
  opts.requestTimeout = 100ms;
  connect(opts);
  auto start = std::chrono::steady_clock::now();
  auto st = client->SubscribeResource("tev://tasks");
  ASSERT_FALSE(st.ok());
  const std::string prefix = "request failed: Post \"" + platform.URL() + "/mcp/message?sessionId=1\": ";
  EXPECT_EQ(st.error().message().rfind(prefix, 0), 0u) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // Replies to the POST at once but sends no answer on the stream, so only the response time-out
  // can end the call.
  FakePlatform silent;
  silent.SetHandler([](const std::string&, const json&, const json&) { return std::optional<json>(); });
  opts = quick();
  opts.responseTimeout = 100ms;
  auto cl = NewSSEClient(silent.URL(), "tok", opts);
  ASSERT_TRUE(cl->Connect().ok());
  start = std::chrono::steady_clock::now();
  st = cl->SubscribeResource("tev://tasks");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "timeout waiting for response");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(MCPClientTest, CallToolParamsAndResult) {
  platform.SetToolHandler([](const std::string& name, const json& args) {
    return json{{"content", {{{"type", "text"}, {"text", name + " failed"}}, {{"type", "image"}, {"data", "AAA"}}}},
                {"isError", true}};
  });
  connect();
  // A null value and an empty object, used further down, both mean no arguments: the "arguments"
  // key is left out of the body.
  auto none = client->CallTool("graphql_query", json());
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->IsError);
  ASSERT_EQ(none->Content.size(), 2u);
  EXPECT_EQ(none->Content[0].Text, "graphql_query failed");
  EXPECT_EQ(none->Content[1].Type, "image");
  // An item of another type has no text, which reads as empty and not as an error.
  EXPECT_EQ(none->Content[1].Text, "");

  json args = json::object();
  // Shows how arguments are written: keys come out sorted, so a precedes b although it was set
  // later, and 1.0 is written as 1.
  args["b"] = 1.0;
  args["a"] = 2.5;
  ASSERT_TRUE(client->CallTool("graphql_query", json::object()).ok());
  ASSERT_TRUE(client->CallTool("graphql_query", args).ok());
  auto reqs = platform.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The progress token repeats the request's id, so it goes up by one with each call.
  EXPECT_EQ(reqs[0].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"graphql_query",)"
                          R"("_meta":{"progressToken":1}}})");
  EXPECT_EQ(reqs[1].body, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"graphql_query",)"
                          R"("_meta":{"progressToken":2}}})");
  EXPECT_EQ(reqs[2].body,
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"graphql_query","arguments":{"a":2.5,"b":1},)"
            R"("_meta":{"progressToken":3}}})");
}

TEST_F(MCPClientTest, MessageURLFromTheEndpoint) {
  struct Case {
    const char* name;
    std::string baseSuffix;
    std::function<std::string(const std::string& origin)> endpoint;
    std::string target;  // where the POST went; empty when nothing may be sent
    std::function<std::string(const std::string& origin)> error;
  };
  const std::string port = std::to_string(platform.Port());
  // A path is resolved from the root of the server, which drops a prefix in the base URL. A
  // complete URL is used as it stands, but only if scheme, host and port all equal the platform's.
  // For the https case, substr(4) cuts off "http" and keeps the rest of the origin.
  const Case cases[] = {
      {"path and query replace a base path prefix", "/prefix", [](auto&) { return "/mcp/message?sessionId=7"; },
       "/mcp/message?sessionId=7", nullptr},
      {"complete URL used exactly", "/prefix", [](auto& o) { return o + "/other/path?x=1&y=2"; }, "/other/path?x=1&y=2",
       nullptr},
      {"no endpoint: the base URL itself, not the stream URL", "/api", [](auto&) { return ""; }, "/api", nullptr},
      {"another host is refused", "", [](auto&) { return "http://other:9000/message"; }, "",
       [](auto& o) { return "endpoint origin http://other:9000 does not match platform origin " + o; }},
      {"another scheme is refused", "", [](auto& o) { return "https" + o.substr(4) + "/message"; }, "",
       [](auto& o) { return "endpoint origin https" + o.substr(4) + " does not match platform origin " + o; }},
      {"another port is refused", "", [&](auto&) { return "http://127.0.0.1:1/message"; }, "",
       [](auto& o) { return "endpoint origin http://127.0.0.1:1 does not match platform origin " + o; }},
      {"bad escape in the endpoint path", "", [](auto&) { return "/bad%zz"; }, "",
       [](auto&) { return "failed to parse endpoint URL: parse \"/bad%zz\": invalid URL escape \"%zz\""; }},
      {"relative endpoint cannot be used", "", [](auto&) { return "message?x=1"; }, "",
       [](auto&) { return std::string("failed to create request: "); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    // The port is known only once this platform exists, so the cases build their endpoints and
    // errors with functions of the origin.
    const std::string origin = p.URL();
    p.SetEndpoint(c.endpoint(origin));
    auto opts = quick();
    auto cl = NewSSEClient(origin + c.baseSuffix, "tok", opts);
    ASSERT_TRUE(cl->Connect().ok());
    // Connect stores the endpoint as received, even one that cannot be used. The check is made
    // when a request is sent.
    EXPECT_EQ(endpointOf(*cl), c.endpoint(origin));
    auto st = cl->SubscribeResource("tev://tasks");
    if (c.error) {
      ASSERT_FALSE(st.ok());
      // Compared as a prefix because one case fixes only the start of its message.
      EXPECT_EQ(st.error().message().rfind(c.error(origin), 0), 0u) << st.error().message();
      // A refused endpoint means that no POST reaches the platform and that no slot is left
      // waiting for an answer.
      EXPECT_EQ(p.Requests().size(), 0u);
      EXPECT_EQ(cl->transport().correlator().PendingCount(), 0u);
    } else {
      EXPECT_TRUE(st.ok()) << st.error().message();
      ASSERT_EQ(p.Requests().size(), 1u);
      EXPECT_EQ(p.Requests()[0].target, c.target);
    }
  }
}

TEST_F(MCPClientTest, CloseDuringAPostEndsItAtOnce) {
  platform.SetReplyDelay(3s);
  auto opts = quick();
  // Together with the reply held back for 3 s, this leaves Close as the only thing that can end
  // the call within the second allowed below.
  opts.requestTimeout = 30s;
  connect(opts);
  Status st = Error("not run");
  std::thread caller([&] { st = client->SubscribeResource("tev://tasks"); });
  // Makes sure that the POST is really under way; otherwise Close could come before the call and a
  // different path would be tested.
  ASSERT_TRUE(platform.WaitForRequests(1));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Close().ok());
  // The join must come before st is read, since the other thread writes it.
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "connection closed");
}

TEST_F(MCPClientTest, CloseOnAnIdleStreamIsPromptAndRepeatable) {
  connect();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The reader has stopped by the time Close returns.
  EXPECT_TRUE(client->Notifications()->IsClosed());
  // Closing again succeeds, both from this thread and from another one.
  EXPECT_TRUE(client->Close().ok());
  std::thread other([&] { EXPECT_TRUE(client->Close().ok()); });
  other.join();
  // After Close a request fails with the same error as one that was cut off by it, and does not
  // wait for a time-out.
  auto after = client->ListTools();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "connection closed");
  EXPECT_TRUE(platform.WaitForOpenStreams(0));
}

TEST_F(MCPClientTest, ClientWithoutConnectClosesAndDestroysCleanly) {
  auto cl = NewSSEClient(platform.URL(), "tok", quick());
  // Close is final even when nothing was opened: the Connect that follows is cancelled and does
  // not start a stream.
  EXPECT_TRUE(cl->Close().ok());
  Status st = cl->Connect();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("context canceled"), std::string::npos) << st.error().message();
  cl.reset();
  // Destroying a connected client stops its stream too.
  connect();
  // The fixture holds the last reference, because the copy returned by connect was discarded. The
  // reset therefore destroys the client.
  client.reset();
  EXPECT_TRUE(platform.WaitForOpenStreams(0));
}

// The platform's requests never reach the notification queue, and an answer
// the platform refuses costs one warning line, nothing else.
TEST_F(MCPClientTest, ARefusedAnswerIsOneWarningLineAndRequestsSkipTheQueue) {
  // Set up before the client exists, so that it is in place for whatever the client logs.
  testing::LogCapture log;
  platform.SetPostReply(500, "down", "");  // "": a message without a method, our answer
  connect();
  ASSERT_TRUE(client->Initialize().ok());
  // A request from the platform, which the client answers with a POST of its own. That answer has
  // no method, so it is the message that gets the 500.
  platform.SendMessage(R"({"jsonrpc":"2.0","id":"p1","method":"ping"})");
  platform.SendMessage(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
  std::string item;
  // The ping was sent first, yet the first item is the notification after it, which shows that the
  // request did not pass through the queue.
  ASSERT_EQ(nextItem(*client->Notifications(), &item), Got::kItem);
  EXPECT_EQ(item, R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
  // The answer is sent apart from the stream's items, so its warning may come later than the
  // notification and has to be waited for.
  ASSERT_TRUE(log.WaitFor("Failed to answer"));
  EXPECT_EQ(log.Count("Failed to answer"), 1u);
  EXPECT_TRUE(log.Contains("Warning: Failed to answer request 'ping' of MCP server 'platform': "
                           "request failed with status 500: down"))
      << ::testing::PrintToString(log.Lines());
  // The refused answer did no lasting harm: requests still go out and are answered.
  EXPECT_TRUE(client->ListTools().ok());
}

}  // namespace
}  // namespace tev
