// What every transport must do the same under the one protocol client: end a
// waiting request at once on Close, time out a silent peer, match responses by
// id, keep concurrent requests apart, keep a call alive by its progress and
// cancel what it gives up. One small peer fixture per transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "fake_platform.h"
#include "fake_streamable.h"
#include "server_requests.h"
#include "mcp/client.h"
#include "mcp/sse_transport.h"
#include "mcp/stdio_transport.h"
#include "mcp/streamable_transport.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::FakePlatform;

// How the peer treats the requests it gets.
enum class Peer {
  kAnswers,   // answers every request
  kSilent,    // answers none
  kFloatID,   // answers with the id written as 1.0, 2.0, ...
  kStringID,  // answers with the id written as a string
  kReversed,  // holds 8 tool calls, then answers them newest first
  kAsks,      // sends ServerRequestsBefore ahead of its first tool call's answer
  // The tool "slow" answers "done" after kSlowCall...
  kSlowWithProgress,  // ...with progress every kProgressEvery meanwhile
  kSlowSilent,        // ...with nothing before
  kProgressForever,   // only after kEndlessCall, with progress every kProgressEvery
};

constexpr auto kSlowCall = 800ms;
constexpr auto kEndlessCall = 4000ms;
constexpr auto kProgressEvery = 50ms;

struct Slowness {
  std::chrono::milliseconds call{0};
  std::chrono::milliseconds progressEvery{0};  // 0: none
};

Slowness slownessOf(Peer peer) {
  switch (peer) {
    case Peer::kSlowWithProgress: return {kSlowCall, kProgressEvery};
    case Peer::kSlowSilent: return {kSlowCall, 0ms};
    case Peer::kProgressForever: return {kEndlessCall, kProgressEvery};
    default: return {};
  }
}

// The params of each notifications/cancelled among the messages a peer received.
std::vector<json> cancellationsIn(const std::vector<json>& messages) {
  std::vector<json> out;
  for (const auto& m : messages)
    if (m.is_object() && m.value("method", "") == "notifications/cancelled") out.push_back(m.value("params", json()));
  return out;
}

// The bodies of the messages a peer received that have no method (answers), sorted.
std::vector<std::string> answersIn(const std::vector<std::string>& bodies) {
  std::vector<std::string> out;
  for (const auto& body : bodies) {
    auto parsed = ParseJSON(body);
    if (parsed && parsed->is_object() && !parsed->contains("method")) out.push_back(body);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string textOf(const Result<CallToolResult>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->Content.empty()) return "(no content)";
  return r->Content[0].Text;
}

class SSEPeer {
 public:
  static constexpr const char* kClosed = "connection closed";

  ~SSEPeer() {
    stop_.Close();
    for (auto& t : slow_) t.join();
  }
  std::shared_ptr<MCPClient> Client(Peer peer, std::chrono::milliseconds responseTimeout,
                                    std::chrono::nanoseconds maxCallTime = kDefaultMaxCallTime) {
    switch (peer) {
      case Peer::kSlowWithProgress:
      case Peer::kSlowSilent:
      case Peer::kProgressForever:
        // The POST is taken at once; progress and the answer come on the stream.
        platform_.SetHandler([this, peer](const std::string& method, const json& params, const json& id) -> std::optional<json> {
          if (id.is_null() || method.empty()) return std::nullopt;
          if (method != "tools/call") return FakePlatform::ResultFor(id, {{"serverInfo", {{"name", "fake"}}}});
          json token = params.value("_meta", json::object()).value("progressToken", json());
          std::lock_guard<std::mutex> lock(mu_);
          slow_.emplace_back([this, id, token, how = slownessOf(peer)] {
            auto end = std::chrono::steady_clock::now() + how.call;
            for (int step = 1;; step++) {
              auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
              if (left <= 0ms) break;
              if (!SleepFor(how.progressEvery > 0ms ? std::min(left, how.progressEvery) : left, stop_)) return;
              if (how.progressEvery > 0ms && std::chrono::steady_clock::now() < end)
                platform_.SendMessage(WriteJSON(json{{"jsonrpc", "2.0"},
                                                     {"method", "notifications/progress"},
                                                     {"params", {{"progressToken", token}, {"progress", step}}}}));
            }
            platform_.SendMessage(WriteJSON(FakePlatform::ResultFor(id, {{"content", {{{"type", "text"}, {"text", "done"}}}}})));
          });
          return std::nullopt;
        });
        break;
      case Peer::kAnswers:
      case Peer::kReversed:
        platform_.SetToolHandler([](const std::string&, const json& args) {
          return json{{"content", {{{"type", "text"}, {"text", WriteJSON(args)}}}}};
        });
        break;
      case Peer::kSilent:
        platform_.SetHandler([](const std::string&, const json&, const json&) { return std::optional<json>(); });
        break;
      case Peer::kAsks:
        platform_.SetHandler([this](const std::string& method, const json& params, const json& id) -> std::optional<json> {
          if (id.is_null() || method.empty()) return std::nullopt;
          if (method != "tools/call") return FakePlatform::ResultFor(id, {{"serverInfo", {{"name", "fake"}}}});
          for (const auto& request : testing::ServerRequestsBefore(WriteJSON(id))) platform_.SendMessage(request);
          return FakePlatform::ResultFor(id, {{"content", {{{"type", "text"}, {"text", WriteJSON(params["arguments"])}}}}});
        });
        break;
      case Peer::kFloatID:
      case Peer::kStringID:
        platform_.SetHandler([this, peer](const std::string&, const json&, const json& id) -> std::optional<json> {
          if (id.is_null()) return std::nullopt;
          std::string n = std::to_string(id.get<int64_t>());
          platform_.SendMessage(R"({"jsonrpc":"2.0","id":)" + (peer == Peer::kFloatID ? n + ".0" : "\"" + n + "\"") +
                                R"(,"result":{"serverInfo":{"name":"fake"}}})");
          return std::nullopt;
        });
        break;
    }
    SSEOptions options;
    options.responseTimeout = responseTimeout;
    options.maxCallTime = maxCallTime;
    auto client = NewSSEClient(platform_.URL(), "tok", options);
    Status st = client->Connect();
    EXPECT_TRUE(st.ok()) << st.error().message();
    return client;
  }
  std::string Echo(const json& args) const { return WriteJSON(args); }
  void ExpectTimedOut(const Error& e) const {
    EXPECT_EQ(e.message(), "timeout waiting for response");
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout);
  }
  // An answer under an id no request has: dropped, so the request waits out its time-out.
  void ExpectUnmatched(const Error& e) const { ExpectTimedOut(e); }
  void ExpectAfterClose(const Error& e) const { EXPECT_EQ(e.message(), kClosed); }
  void ExpectCallTimedOut(const Error& e) const { ExpectTimedOut(e); }
  // Each answer is a POST of its own to the message endpoint.
  std::vector<std::string> Answers(MCPClient&) const {
    std::vector<std::string> bodies;
    for (const auto& r : platform_.Requests()) bodies.push_back(r.body);
    return answersIn(bodies);
  }
  std::vector<json> Cancellations() const { return cancellationsIn(platform_.Messages()); }
  testing::FakePlatform& platform() { return platform_; }

 private:
  testing::FakePlatform platform_;
  DoneSignal stop_;
  std::mutex mu_;
  std::vector<std::thread> slow_;  // the slow tool's calls, each its own
};

class StreamablePeer {
 public:
  static constexpr const char* kClosed = "client closed";

  ~StreamablePeer() {
    if (fake_) fake_->release();
  }
  std::shared_ptr<MCPClient> Client(Peer peer, std::chrono::milliseconds responseTimeout,
                                    std::chrono::nanoseconds maxCallTime = kDefaultMaxCallTime) {
    testing::FakeStreamable::Options options;
    // Every case runs with the server's own stream open beside the requests.
    options.getStream = true;
    options.stallAll = peer == Peer::kSilent;
    Slowness how = slownessOf(peer);
    options.slowMs = static_cast<int>(how.call.count());
    options.progressEveryMs = static_cast<int>(how.progressEvery.count());
    if (peer == Peer::kFloatID) options.answerID = json(1.0);
    if (peer == Peer::kStringID) options.answerID = json("1");
    if (peer == Peer::kAsks) {
      options.reply = testing::FakeStreamable::Reply::kStream;
      options.askFirst = true;
    }
    fake_.emplace(options);
    StreamableOptions o;
    // Each response comes back within its own exchange, which this bounds.
    o.requestTimeout = responseTimeout;
    o.maxCallTime = maxCallTime;
    return NewStreamableClient("remote", fake_->URL(), {}, o);
  }
  std::string Echo(const json& args) const { return "Echo: " + args.value("message", ""); }
  void ExpectTimedOut(const Error& e) const {
    EXPECT_EQ(e.message().rfind("request failed: Post \"" + fake_->URL() + "\": ", 0), 0u) << e.message();
    EXPECT_NE(e.message().find("(timeout)"), std::string::npos) << e.message();
    EXPECT_NE(e.kind(), ErrorKind::kOther);
  }
  // The reply to the POST holds no response to it, which is known at once.
  void ExpectUnmatched(const Error& e) const {
    EXPECT_EQ(e.message(), "reply holds no response to the request");
    EXPECT_EQ(e.kind(), ErrorKind::kProtocol);
  }
  void ExpectAfterClose(const Error& e) const { EXPECT_EQ(e.message(), kClosed); }
  // A call's wait is its POST's, which the correlator ends when the wait runs out.
  void ExpectCallTimedOut(const Error& e) const {
    EXPECT_EQ(e.message(), "timeout waiting for response from remote");
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout);
  }
  // Each answer is a POST of its own, answered 202.
  std::vector<std::string> Answers(MCPClient&) const {
    std::vector<std::string> bodies;
    for (const auto& r : fake_->Requests())
      if (r.http == "POST") bodies.push_back(r.body);
    return answersIn(bodies);
  }
  std::vector<json> Cancellations() const {
    std::vector<json> messages;
    for (const auto& r : fake_->Requests()) messages.push_back(json::parse(r.body, nullptr, false));
    return cancellationsIn(messages);
  }

 private:
  std::optional<testing::FakeStreamable> fake_;
};

class StdioPeer {
 public:
  static constexpr const char* kClosed = "client closed";

  std::shared_ptr<MCPClient> Client(Peer peer, std::chrono::milliseconds responseTimeout,
                                    std::chrono::nanoseconds maxCallTime = kDefaultMaxCallTime) {
    MCPServerConfig config;
    config.Command = std::string(TEV_BUILD_DIR) + "/fake_mcp_server";
    switch (peer) {
      case Peer::kAnswers: break;
      case Peer::kSilent: config.Args = {"--never-answer"}; break;
      case Peer::kFloatID: config.Args = {"--id-as-float"}; break;
      case Peer::kStringID: config.Args = {"--id-as-string"}; break;
      case Peer::kReversed: config.Args = {"--reverse", "8"}; break;
      case Peer::kAsks: config.Args = {"--ask-first"}; break;
      case Peer::kSlowWithProgress:
      case Peer::kSlowSilent:
      case Peer::kProgressForever: {
        Slowness how = slownessOf(peer);
        config.Args = {"--slow-tool", std::to_string(how.call.count()), "--progress-every",
                       std::to_string(how.progressEvery.count())};
        break;
      }
    }
    StdioOptions o;
    o.responseTimeout = responseTimeout;
    o.maxCallTime = maxCallTime;
    auto client = NewStdioClient("srv", config, o);
    Status st = client->Connect();
    EXPECT_TRUE(st.ok()) << st.error().message();
    return client;
  }
  std::string Echo(const json& args) const { return WriteJSON(args); }
  void ExpectTimedOut(const Error& e) const {
    EXPECT_EQ(e.message(), "timeout waiting for response from srv");
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout);
  }
  void ExpectUnmatched(const Error& e) const { ExpectTimedOut(e); }
  void ExpectAfterClose(const Error& e) const {
    EXPECT_EQ(e.message(), "failed to send request: write to stdin: input closed");
  }
  void ExpectCallTimedOut(const Error& e) const { ExpectTimedOut(e); }
  // The child notes each one it reads on its stderr, which goes to the log.
  std::vector<json> Cancellations() const {
    std::vector<json> out;
    const std::string prefix = "[srv] stderr: cancelled ";
    for (const auto& line : log_.Lines()) {
      if (line.find(prefix) == std::string::npos) continue;
      std::string rest = line.substr(line.find(prefix) + prefix.size());
      size_t space = rest.find(' ');
      out.push_back({{"requestId", json::parse(rest.substr(0, space), nullptr, false)},
                     {"reason", space == std::string::npos ? "" : rest.substr(space + 1)}});
    }
    return out;
  }
  // Each answer is a line of its own; the child tells what lines it read.
  std::vector<std::string> Answers(MCPClient& client) const {
    auto lines = ParseJSON(textOf(client.CallTool("received", json::object())));
    std::vector<std::string> bodies;
    if (lines && lines->is_array())
      for (const auto& line : *lines) bodies.push_back(line.get<std::string>());
    return answersIn(bodies);
  }

 private:
  testing::LogCapture log_;
};

template <typename P>
class TransportContractTest : public ::testing::Test {
 protected:
  P peer;
};

using Peers = ::testing::Types<SSEPeer, StreamablePeer, StdioPeer>;
TYPED_TEST_SUITE(TransportContractTest, Peers);

TYPED_TEST(TransportContractTest, CloseEndsAWaitingRequestAtOnce) {
  auto client = this->peer.Client(Peer::kSilent, 60s);
  std::optional<Result<InitializeResult>> init;
  std::thread waiter([&] { init.emplace(client->Initialize()); });
  ASSERT_TRUE(testing::Eventually([&] { return client->transport().correlator().PendingCount() == 1; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Close().ok());
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(init.has_value());
  ASSERT_FALSE(init->ok());
  EXPECT_EQ(init->error().message(), TypeParam::kClosed);
  EXPECT_EQ(init->error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(client->transport().correlator().PendingCount(), 0u);
}

TYPED_TEST(TransportContractTest, RequestsAfterCloseFailAtOnceAndCloseRepeats) {
  auto client = this->peer.Client(Peer::kAnswers, 30s);
  ASSERT_TRUE(client->Initialize().ok());
  EXPECT_TRUE(client->Close().ok());
  EXPECT_TRUE(client->Close().ok());
  auto start = std::chrono::steady_clock::now();
  auto tools = client->ListTools();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(tools.ok());
  this->peer.ExpectAfterClose(tools.error());
  EXPECT_EQ(tools.error().kind(), ErrorKind::kCanceled);
}

TYPED_TEST(TransportContractTest, SilentPeerTimesOut) {
  auto client = this->peer.Client(Peer::kSilent, 200ms);
  auto start = std::chrono::steady_clock::now();
  auto init = client->Initialize();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  ASSERT_FALSE(init.ok());
  this->peer.ExpectTimedOut(init.error());
  auto tools = client->ListTools();
  ASSERT_FALSE(tools.ok());
  this->peer.ExpectTimedOut(tools.error());
  EXPECT_EQ(client->transport().correlator().PendingCount(), 0u);
}

TYPED_TEST(TransportContractTest, ResponsesMatchTheirRequestByNumericID) {
  struct Case {
    const char* name;
    Peer peer;
    bool answered;
  } cases[] = {
      {"1.0 is request 1", Peer::kFloatID, true},
      {"\"1\" is no request's id", Peer::kStringID, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TypeParam peer;
    auto client = peer.Client(c.peer, 300ms);
    auto init = client->Initialize();
    if (c.answered) {
      EXPECT_TRUE(init.ok()) << init.error().message();
    } else {
      ASSERT_FALSE(init.ok());
      peer.ExpectUnmatched(init.error());
    }
    EXPECT_EQ(client->transport().correlator().PendingCount(), 0u);
  }
}

TYPED_TEST(TransportContractTest, ConcurrentRequestsGetTheirOwnAnswers) {
  const int n = 8;
  auto client = this->peer.Client(Peer::kReversed, 10s);
  ASSERT_TRUE(client->Initialize().ok());
  std::vector<std::string> got(n), want(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) {
    // Messages larger than a pipe holds, so writes go out in pieces.
    json args = {{"message", "m" + std::to_string(i)}, {"pad", std::string(200000, static_cast<char>('a' + i))}};
    want[i] = this->peer.Echo(args);
    threads.emplace_back([&, i, args] { got[i] = textOf(client->CallTool("echo", args)); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(got[i] == want[i]) << got[i].substr(0, 80);
  }
}

// A request of the peer's own under the id of the call in flight was taken for
// that call's response (on stdio and HTTP+SSE): the call got an empty result
// and its real answer was dropped. Each request is answered on the wire,
// its id echoed as it came, and the call gets its own result.
TYPED_TEST(TransportContractTest, PeerRequestsAreAnsweredAndNeverTakenForTheCallsResponse) {
  testing::LogCapture log;
  auto client = this->peer.Client(Peer::kAsks, 10s);
  ASSERT_TRUE(client->Initialize().ok());  // id 1: the call below is 2
  json args = {{"message", "asked first"}};
  EXPECT_EQ(textOf(client->CallTool("echo", args)), this->peer.Echo(args));
  const auto want = testing::AnswersToServerRequests();
  std::vector<std::string> got;
  EXPECT_TRUE(testing::Eventually([&] {
    got = this->peer.Answers(*client);
    return got.size() >= want.size();
  }));
  EXPECT_EQ(got, want);
  EXPECT_EQ(log.Count("Failed to answer"), 0u);
}

// A long tool that reports progress outlives the time-out, which each progress restarts.
TYPED_TEST(TransportContractTest, ProgressKeepsALongCallAlive) {
  auto client = this->peer.Client(Peer::kSlowWithProgress, 300ms);
  ASSERT_TRUE(client->Initialize().ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(textOf(client->CallTool("slow", json::object())), "done");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kSlowCall);
  EXPECT_EQ(this->peer.Cancellations(), std::vector<json>());
}

// Without progress the call times out, and the server is told, so that it does
// not carry on with work nobody waits for (which the model would ask for again).
TYPED_TEST(TransportContractTest, CallThatTimesOutIsCancelled) {
  auto client = this->peer.Client(Peer::kSlowSilent, 200ms);
  ASSERT_TRUE(client->Initialize().ok());  // id 1: the call below is 2
  auto start = std::chrono::steady_clock::now();
  auto r = client->CallTool("slow", json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSlowCall);
  ASSERT_FALSE(r.ok());
  this->peer.ExpectCallTimedOut(r.error());
  std::vector<json> got;
  EXPECT_TRUE(testing::Eventually([&] {
    got = this->peer.Cancellations();
    return !got.empty();
  }));
  EXPECT_EQ(got, (std::vector<json>{{{"requestId", 2}, {"reason", "timeout"}}}));
}

// Progress keeps a call alive only up to the max call time.
TYPED_TEST(TransportContractTest, MaxCallTimeEndsACallThatProgressesForEver) {
  auto client = this->peer.Client(Peer::kProgressForever, 300ms, 700ms);
  ASSERT_TRUE(client->Initialize().ok());
  auto start = std::chrono::steady_clock::now();
  auto r = client->CallTool("slow", json::object());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "tool call exceeded TEV_MCP_MAX_CALL_TIME (700ms)");
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  std::vector<json> got;
  EXPECT_TRUE(testing::Eventually([&] {
    got = this->peer.Cancellations();
    return !got.empty();
  }));
  EXPECT_EQ(got, (std::vector<json>{{{"requestId", 2}, {"reason", "timeout"}}}));
}

// Close gives up a call in flight: the server hears of it (a child before its
// input ends), and Close still returns soon.
TYPED_TEST(TransportContractTest, CloseCancelsTheCallItAbandons) {
  auto client = this->peer.Client(Peer::kSlowSilent, 30s);
  ASSERT_TRUE(client->Initialize().ok());
  std::optional<Result<CallToolResult>> r;
  std::thread caller([&] { r.emplace(client->CallTool("slow", json::object())); });
  // Only a call whose send is done may be with the server, and only that one is cancelled.
  ASSERT_TRUE(testing::Eventually([&] { return client->transport().correlator().Cancellable().size() == 1; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Close().ok());
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().message(), TypeParam::kClosed);
  std::vector<json> got;
  EXPECT_TRUE(testing::Eventually([&] {
    got = this->peer.Cancellations();
    return !got.empty();
  }));
  EXPECT_EQ(got, (std::vector<json>{{{"requestId", 2}, {"reason", "shutdown"}}}));
}

// Each failure the MCP layer makes carries the kind a caller decides on, its
// text unchanged.
TEST(MCPErrorKindTest, FailuresCarryTheirKind) {
  struct Case {
    const char* name;
    std::function<Error()> fail;
    ErrorKind kind;
    long status;  // for kHTTPStatus
  };
  const Case cases[] = {
      {"event stream refused",
       [] {
         testing::FakePlatform platform;
         platform.SetStreamStatus(503, "busy");
         Status st = NewSSEClient(platform.URL(), "tok")->Connect();
         return st ? Error("connected") : st.error();
       },
       ErrorKind::kHTTPStatus, 503},
      {"message POST refused",
       [] {
         testing::FakePlatform platform;
         platform.SetPostReply(500, "down");
         auto client = NewSSEClient(platform.URL(), "tok");
         if (!client->Connect()) return Error("not connected");
         auto init = client->Initialize();
         return init ? Error("initialized") : init.error();
       },
       ErrorKind::kHTTPStatus, 500},
      {"response that does not decode",
       [] {
         testing::FakePlatform platform;
         platform.SetHandler([](const std::string&, const json&, const json& id) -> std::optional<json> {
           return FakePlatform::ResultFor(id, {{"tools", "not a list"}});
         });
         auto client = NewSSEClient(platform.URL(), "tok");
         if (!client->Connect()) return Error("not connected");
         auto tools = client->ListTools();
         return tools ? Error("listed") : tools.error();
       },
       ErrorKind::kProtocol, 0},
      {"platform nobody listens on",
       [] {
         int port;
         {
           testing::FakePlatform gone;
           port = gone.Port();
         }
         Status st = NewSSEClient("http://127.0.0.1:" + std::to_string(port), "tok")->Connect();
         return st ? Error("connected") : st.error();
       },
       ErrorKind::kTransport, 0},
      {"initialize refused as by the older transport",
       [] {
         testing::FakeStreamable::Options o;
         o.initializeStatus = 405;
         testing::FakeStreamable fake(o);
         auto init = NewStreamableClient("remote", fake.URL(), {})->Initialize();
         return init ? Error("initialized") : init.error();
       },
       ErrorKind::kHTTPStatus, 405},
      {"session the server forgets at once",
       [] {
         testing::FakeStreamable::Options o;
         o.forgetAll = true;
         testing::FakeStreamable fake(o);
         auto client = NewStreamableClient("remote", fake.URL(), {});
         if (!client->Initialize()) return Error("not initialized");
         auto tools = client->ListTools();
         return tools ? Error("listed") : tools.error();
       },
       ErrorKind::kSessionExpired, 0},
      {"session the server names in a 400",
       [] {
         testing::FakeStreamable::Options o;
         o.forgetAll = true;
         o.staleStatus = 400;
         o.staleBody = "Bad Request: No valid session ID provided";
         testing::FakeStreamable fake(o);
         auto client = NewStreamableClient("remote", fake.URL(), {});
         if (!client->Initialize()) return Error("not initialized");
         auto tools = client->ListTools();
         return tools ? Error("listed") : tools.error();
       },
       ErrorKind::kSessionExpired, 0},
      {"reply stream cut more often than it may be resumed",
       [] {
         testing::FakeStreamable::Options o;
         o.cutCalls = kMaxStreamResumptions + 1;
         o.retryMs = 1;
         testing::FakeStreamable fake(o);
         auto client = NewStreamableClient("remote", fake.URL(), {});
         if (!client->Initialize()) return Error("not initialized");
         auto called = client->CallTool("echo", json{{"message", "x"}});
         return called ? Error("called") : called.error();
       },
       ErrorKind::kProtocol, 0},
      {"protocol version not accepted",
       [] {
         testing::FakeStreamable::Options o;
         o.version = "1999-01-01";
         testing::FakeStreamable fake(o);
         auto init = NewStreamableClient("remote", fake.URL(), {})->Initialize();
         return init ? Error("initialized") : init.error();
       },
       ErrorKind::kProtocol, 0},
      {"child that exits",
       [] {
         MCPServerConfig config;
         config.Command = std::string(TEV_BUILD_DIR) + "/fake_mcp_server";
         config.Args = {"--exit-at-once", "--exit-status", "3"};
         auto client = NewStdioClient("srv", config);
         if (!client->Connect()) return Error("not started");
         auto init = client->Initialize();
         return init ? Error("initialized") : init.error();
       },
       ErrorKind::kTransport, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = c.fail();
    EXPECT_EQ(e.kind(), c.kind) << e.message();
    EXPECT_EQ(e.status(), c.status) << e.message();
  }
}

}  // namespace
}  // namespace tev
