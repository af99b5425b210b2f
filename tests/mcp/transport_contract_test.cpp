// What every transport must do the same under the one protocol client: end a
// waiting request at once on Close, time out a silent peer, match responses by
// id, keep concurrent requests apart. One small peer fixture per transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
};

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

  std::shared_ptr<MCPClient> Client(Peer peer, std::chrono::milliseconds responseTimeout) {
    switch (peer) {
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
  // Each answer is a POST of its own to the message endpoint.
  std::vector<std::string> Answers(MCPClient&) const {
    std::vector<std::string> bodies;
    for (const auto& r : platform_.Requests()) bodies.push_back(r.body);
    return answersIn(bodies);
  }
  testing::FakePlatform& platform() { return platform_; }

 private:
  testing::FakePlatform platform_;
};

class StreamablePeer {
 public:
  static constexpr const char* kClosed = "client closed";

  ~StreamablePeer() {
    if (fake_) fake_->release();
  }
  std::shared_ptr<MCPClient> Client(Peer peer, std::chrono::milliseconds responseTimeout) {
    testing::FakeStreamable::Options options;
    // Every case runs with the server's own stream open beside the requests.
    options.getStream = true;
    options.stallAll = peer == Peer::kSilent;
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
  // Each answer is a POST of its own, answered 202.
  std::vector<std::string> Answers(MCPClient&) const {
    std::vector<std::string> bodies;
    for (const auto& r : fake_->Requests())
      if (r.http == "POST") bodies.push_back(r.body);
    return answersIn(bodies);
  }

 private:
  std::optional<testing::FakeStreamable> fake_;
};

class StdioPeer {
 public:
  static constexpr const char* kClosed = "client closed";

  std::shared_ptr<MCPClient> Client(Peer peer, std::chrono::milliseconds responseTimeout) {
    MCPServerConfig config;
    config.Command = std::string(TEV_BUILD_DIR) + "/fake_mcp_server";
    switch (peer) {
      case Peer::kAnswers: break;
      case Peer::kSilent: config.Args = {"--never-answer"}; break;
      case Peer::kFloatID: config.Args = {"--id-as-float"}; break;
      case Peer::kStringID: config.Args = {"--id-as-string"}; break;
      case Peer::kReversed: config.Args = {"--reverse", "8"}; break;
      case Peer::kAsks: config.Args = {"--ask-first"}; break;
    }
    StdioOptions o;
    o.responseTimeout = responseTimeout;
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
  // Each answer is a line of its own; the child tells what lines it read.
  std::vector<std::string> Answers(MCPClient& client) const {
    auto lines = ParseJSON(textOf(client.CallTool("received", json::object())));
    std::vector<std::string> bodies;
    if (lines && lines->is_array())
      for (const auto& line : *lines) bodies.push_back(line.get<std::string>());
    return answersIn(bodies);
  }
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
