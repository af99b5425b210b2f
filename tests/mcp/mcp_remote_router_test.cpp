// The router over remote servers: Streamable HTTP, HTTP+SSE, the fallback from
// the one to the other, and entries from a server file with their headers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>

#include "fake_platform.h"
#include "fake_streamable.h"
#include "mcp/router.h"
#include "peers.h"
#include "test_util.h"

namespace tev {
namespace {

using testing::FakePlatform;
using testing::FakeStreamable;
using testing::LogCapture;

// With the type left empty the router picks the transport itself: Streamable HTTP first, then
// HTTP+SSE if the server's answer calls for it. A type of "http" or "sse" fixes the choice.
MCPServerConfig remote(const std::string& url, const std::string& type = "",
                       std::map<std::string, std::string> headers = {}) {
  MCPServerConfig c;
  c.URL = url;
  c.Type = type;
  c.Headers = std::move(headers);
  return c;
}

// Folds a call's outcome into one string, so a test can compare success and failure alike. Errors
// get the prefix "error: ", and of a result only the first content item's text is looked at.
std::string callText(const ToolRouter& m, const std::string& tool, const json& args = json::object()) {
  auto res = m.CallTool(tool, args);
  if (!res) return "error: " + res.error().message();
  return res->Content.empty() ? "no content" : res->Content[0].Text;
}

// An HTTP+SSE server (the platform's transport, stream at /mcp); a POST to the
// stream's URL gets postStatus, as the older servers answer it.
struct OlderServer {
  explicit OlderServer(int postStatus) : platform(false) {
    // The status is captured by value because the handler runs long after the constructor has
    // returned.
    platform.server().Post("/mcp", [postStatus](const httplib::Request&, httplib::Response& res) {
      res.status = postStatus;
    });
    platform.SetTools(json::parse(R"([{"name":"echo","inputSchema":{"type":"object"}}])"));
    // The answer repeats the tool's name and arguments after "old", so a test sees both which
    // server replied and what reached it: echo with {"a":1} gives old echo {"a":1}.
    platform.SetToolHandler([](const std::string& name, const json& args) {
      return json{{"content", {{{"type", "text"}, {"text", "old " + name + " " + args.dump()}}}}};
    });
    // Started last, when the handlers and tools are in place, so the first request already meets
    // the complete server.
    platform.Start();
  }
  // The event stream and the refused POST share this one URL, so the router can try both
  // transports on the address it was configured with.
  std::string StreamURL() const { return platform.URL() + "/mcp"; }
  FakePlatform platform;
};

TEST(RemoteRouterTest, StreamableServerIsRegisteredAndRoutedLikeAStdioOne) {
  LogCapture log;
  FakeStreamable::Options options;
  // Answers come as event streams here, so the routed call below also covers reading a result out
  // of a stream.
  options.reply = FakeStreamable::Reply::kStream;
  FakeStreamable fake(options);
  ToolRouter manager(nullptr);
  Status added = manager.AddExternalServer("web", remote(fake.URL(), "http", {{"Authorization", "Bearer t-1"}}));
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_TRUE(log.Contains("Added external MCP server 'web' with 1 tools: [echo]"));
  ASSERT_TRUE(manager.Initialize().ok());
  EXPECT_EQ(manager.GetServerNames(), (std::vector<std::string>{"tev", "web"}));
  EXPECT_EQ(callText(manager, "web.echo", json{{"message", "routed"}}), "Echo: routed");

  EXPECT_TRUE(manager.Close().ok());
  auto seen = fake.Requests();
  ASSERT_FALSE(seen.empty());
  // Closing the router ends the session at the server, and that DELETE is the last request sent.
  // The loop below therefore checks the header on it too.
  EXPECT_EQ(seen.back().http, "DELETE");
  for (const auto& s : seen) EXPECT_EQ(s.Header("Authorization"), "Bearer t-1") << s.method;
  // The tool's name still resolves after Close; it is the closed client that refuses the call.
  EXPECT_EQ(callText(manager, "web.echo"), "error: client closed");
  // The configured credential goes to the server but must not show up in any log line.
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find("t-1"), std::string::npos) << l;
}

// Each of the three statuses, given to the first POST, must lead to the fallback when the entry
// names no type.
TEST(RemoteRouterTest, WithoutATypeAnOlderServerIsReachedOverHTTPAndSSE) {
  for (int status : {400, 404, 405}) {
    SCOPED_TRACE(status);
    LogCapture log;
    OlderServer old(status);
    ToolRouter manager(nullptr);
    Status added = manager.AddExternalServer("old", remote(old.StreamURL(), "", {{"X-Key", "k-9"}}));
    ASSERT_TRUE(added.ok()) << added.error().message();
    EXPECT_EQ(callText(manager, "old.echo", json{{"a", 1}}), R"(old echo {"a":1})");
    // The stream and every message carried the configured headers, and no token.
    auto streams = old.platform.StreamRequests();
    // One stream for the whole exchange: the fallback connects once, and the tool call uses that
    // connection.
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].Header("X-Key"), "k-9");
    EXPECT_FALSE(streams[0].HasHeader("Authorization"));
    for (const auto& r : old.platform.Requests()) EXPECT_EQ(r.Header("X-Key"), "k-9") << r.target;
    EXPECT_TRUE(manager.Close().ok());
  }
}

// The cases mark the edges of the fallback. With "sse" the 500 does no harm, since the stream is
// opened without trying the POST. With "http" a 405 is final, though the same status without a
// type leads to the fallback. Without a type, a 500 is final as well.
TEST(RemoteRouterTest, TransportByTypeOrFallback) {
  struct Case {
    const char* name;
    std::string type;
    int postStatus;  // the older server's answer to a POST on its stream URL
    std::string error;  // "" when registered
  } cases[] = {
      {"sse goes straight to the stream", "sse", 500, ""},
      {"http does not fall back", "http", 405,
       "failed to initialize MCP server 'x': request failed with status 405: "},
      {"no fallback after another status", "", 500,
       "failed to initialize MCP server 'x': request failed with status 500: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OlderServer old(c.postStatus);
    ToolRouter manager(nullptr);
    Status added = manager.AddExternalServer("x", remote(old.StreamURL(), c.type));
    if (c.error.empty()) {
      ASSERT_TRUE(added.ok()) << added.error().message();
      EXPECT_EQ(manager.GetToolCount(), 1u);
    } else {
      ASSERT_FALSE(added.ok());
      EXPECT_EQ(added.error().message(), c.error);
      EXPECT_EQ(manager.GetToolCount(), 0u);
      // An untouched stream shows that no fallback was tried, which the error text alone would not
      // prove.
      EXPECT_TRUE(old.platform.StreamRequests().empty());
    }
    EXPECT_TRUE(manager.Close().ok());
  }
}

// The 404 starts the fallback and the stream then answers 401. The error must carry both statuses,
// since either one alone would hide half of what went wrong.
TEST(RemoteRouterTest, FallbackThatFailsTooSaysWhatBothAnswered) {
  OlderServer old(404);
  old.platform.SetStreamStatus(401, "who are you");
  ToolRouter manager(nullptr);
  Status added = manager.AddExternalServer("x", remote(old.StreamURL()));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(),
            "failed to connect to MCP server 'x' over HTTP+SSE (Streamable HTTP: request failed with status 404: ): "
            "SSE connection failed with status: 401");
}

TEST(RemoteRouterTest, SSEEndpointOnAnotherOriginIsRefused) {
  OlderServer old(405);
  // The stream opens normally, but the endpoint it announces for messages lies on another host and
  // port.
  old.platform.SetEndpoint("http://127.0.0.2:9/message");
  ToolRouter manager(nullptr);
  Status added = manager.AddExternalServer("x", remote(old.StreamURL(), "sse", {{"Authorization", "Bearer t-2"}}));
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().message().find("endpoint origin http://127.0.0.2:9 does not match"), std::string::npos)
      << added.error().message();
  // The entry has a credential in its headers, so the refusal must come before any message is
  // posted: the server that opened the stream gets none either.
  EXPECT_TRUE(old.platform.Requests().empty());
}

// One file holds two bad entries and a good one. A bad entry costs a warning and is skipped;
// registration goes on and still returns OK.
TEST(RemoteRouterTest, ServerFileEntriesWithHeadersFromTheEnvironment) {
  FakeStreamable fake;
  std::string dir = ::testing::TempDir() + "remote_router_XXXXXX";
  // mkdtemp replaces the X's in place, so dir holds the real directory name from here on.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/servers.json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the router reads it.
  std::ofstream(path) << R"({"mcpServers":{
    "missing": {"url": ")" << fake.URL() << R"(", "headers": {"Authorization": "Bearer ${TEV_TEST_REMOTE_UNSET}"}},
    "both": {"command": "run", "url": ")" << fake.URL() << R"("},
    "web": {"url": ")" << fake.URL() << R"(", "headers": {"Authorization": "Bearer ${TEV_TEST_REMOTE_TOKEN}"}}
  }})";
  ::setenv("TEV_TEST_REMOTE_TOKEN", "tok-secret-7", 1);
  ::unsetenv("TEV_TEST_REMOTE_UNSET");
  LogCapture log;
  ToolRouter manager(nullptr);
  Status st = RegisterExternalServers(manager, path);
  ::unsetenv("TEV_TEST_REMOTE_TOKEN");
  // The variable is unset before this check, because a failing ASSERT leaves the test at once and
  // would otherwise leave it set for the tests that follow.
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(log.Contains("Warning: Failed to add external MCP server 'missing': invalid configuration of MCP "
                           "server 'missing': header \"Authorization\": environment variable TEV_TEST_REMOTE_UNSET "
                           "is not set"))
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Contains("Warning: Failed to add external MCP server 'both': invalid configuration of MCP server "
                           "'both': both \"command\" and \"url\" given"));
  EXPECT_TRUE(log.Contains("Added external MCP server 'web' with 1 tools: [echo]"));
  EXPECT_EQ(manager.GetServerNames(), (std::vector<std::string>{"tev", "web"}));
  // All three entries point to the same server, so a request sent for "missing" or "both" would
  // appear here without the right token and fail the check.
  for (const auto& r : fake.Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer tok-secret-7");
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find("tok-secret-7"), std::string::npos) << l;
  EXPECT_TRUE(manager.Close().ok());
  std::system(("rm -rf '" + dir + "'").c_str());
}

// The server accepts requests but holds back its answers, so only the router's own time-outs can
// end the attempt.
TEST(RemoteRouterTest, ServerThatNeverAnswersIsGivenUpInTime) {
  // Declared before the server, whose handlers wait on them until it is stopped.
  std::mutex mu;
  // The test's end signals the handlers through this. Locals are destroyed in reverse order, so
  // the server goes before the condition variable and the mutex its handlers use.
  std::condition_variable cv;
  bool released = false;
  auto stall = [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate guards against spurious wake-ups. The 5 s limit lets the handlers finish even
    // if a failed ASSERT leaves the test before the release.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
    res.status = 503;
  };
  testing::FakeServer server;
  // Both methods stall, since the "http" case is held at its first POST and the "sse" case at the
  // GET that opens the stream.
  server.server().Get("/mcp", stall);
  server.server().Post("/mcp", stall);
  server.Start();
  struct Case {
    std::string type;
    std::string error;  // the start of the warning's error
  } cases[] = {
      {"http", "failed to initialize MCP server 'x': request failed: Post \"" + server.URL() + "/mcp\": "},
      {"sse", "failed to connect to MCP server 'x': timeout waiting for SSE stream status after "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ToolRouter manager(nullptr);
    manager.SetRemoteTimeouts({std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
    auto start = std::chrono::steady_clock::now();
    Status added = manager.AddExternalServer("x", remote(server.URL() + "/mcp", c.type));
    // Far above the 200 ms time-outs and well below the 5 s stall, so finishing within 2 s shows
    // that the router gave up and did not wait for the 503.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_FALSE(added.ok());
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with the wanted text.
    EXPECT_EQ(added.error().message().rfind(c.error, 0), 0u) << added.error().message();
  }
  {
    // Set under the mutex: otherwise a handler could read false, miss the notification and then
    // sleep out its 5 s, holding up the server's stop.
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
}

// With "restart": false, a remote server's stream ending means its tools are
// gone: calls fail at once instead of each waiting out its time-out.
TEST(RemoteRouterTest, SSEServerWhoseStreamEndsWithRestartOffFailsCallsAtOnce) {
  LogCapture log;
  OlderServer old(405);
  ToolRouter manager(nullptr);
  // Both time-outs are 5 s or longer, so a call that fails in under 1 s below cannot have waited
  // one out.
  manager.SetRemoteTimeouts({std::chrono::seconds(10), std::chrono::seconds(5)});
  MCPServerConfig config = remote(old.StreamURL(), "sse");
  config.Restart = false;
  ASSERT_TRUE(manager.AddExternalServer("old", config).ok());
  EXPECT_EQ(callText(manager, "old.echo"), "old echo {}");
  old.platform.EndStream();
  ASSERT_TRUE(old.platform.WaitForOpenStreams(0));
  // The wait above sees the stream end on the server's side; the client learns of it a little
  // later. The calls are repeated until it has, and only then is one timed.
  ASSERT_TRUE(testing::Eventually([&] { return callText(manager, "old.echo") == "error: connection closed"; },
                                  std::chrono::seconds(2)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(callText(manager, "old.echo"), "error: connection closed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(log.WaitFor("MCP server 'old' is unreachable: stream ended"));
  EXPECT_EQ(log.Count("reconnecting"), 0u);
  EXPECT_TRUE(manager.Close().ok());
}

// By default the stream is opened again: the server comes back by itself.
TEST(RemoteRouterTest, SSEServerWhoseStreamEndsIsReconnected) {
  LogCapture log;
  OlderServer old(405);
  ToolRouter manager(nullptr);
  manager.SetRemoteTimeouts({std::chrono::seconds(10), std::chrono::seconds(5)});
  // The first value is the delay before the first reconnection, which the log line below repeats
  // as 300ms. It also leaves time to make a call while the server is still away.
  manager.SetSupervision(Supervision{std::chrono::milliseconds(300), std::chrono::seconds(1), std::chrono::seconds(10)});
  ASSERT_TRUE(manager.AddExternalServer("old", remote(old.StreamURL(), "sse")).ok());
  old.platform.EndStream();
  ASSERT_TRUE(log.WaitFor("MCP server 'old' is unreachable: stream ended; reconnecting in 300ms"))
      << ::testing::PrintToString(log.Lines());
  // During the delay a call is refused with its own message; it neither waits for the server nor
  // reports a plain closed connection.
  EXPECT_EQ(callText(manager, "old.echo"), "error: MCP server 'old' is reconnecting");
  // Waiting for this line before calling again matters: until the server is back, calls get the
  // refusal above.
  ASSERT_TRUE(log.WaitFor("MCP server 'old' is back: 1 tools")) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(callText(manager, "old.echo"), "old echo {}");
  EXPECT_TRUE(manager.Close().ok());
}

// The real server stopped and started again on the same port: over either
// transport its calls recover without a new router.
TEST(RemoteRouterTest, RealServerStoppedAndStartedAgainIsReachedAgain) {
  const std::string package = "@modelcontextprotocol/server-everything";
  struct Case {
    std::string mode, type, path;
  } cases[] = {{"streamableHttp", "http", "/mcp"}, {"sse", "sse", "/sse"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    LogCapture log;
    auto peer = std::make_unique<testing::HTTPPeer>(package, std::vector<std::string>{c.mode});
    if (!peer->SkipReason().empty()) GTEST_SKIP() << peer->SkipReason();
    ASSERT_GT(peer->Port(), 0) << peer->Failure();
    // The router keeps the URL it was given, so the second server must listen on this same port to
    // be found again.
    const int port = peer->Port();
    ToolRouter manager(nullptr);
    manager.SetSupervision(Supervision{std::chrono::milliseconds(100), std::chrono::milliseconds(400),
                                       std::chrono::seconds(10)});
    ASSERT_TRUE(manager.AddExternalServer("every", remote(peer->URL(c.path), c.type)).ok());
    const json hello{{"message", "hello"}};
    EXPECT_EQ(callText(manager, "every.echo", hello), "Echo: hello");
    // The package decides how many tools there are, so the count is taken now and compared with
    // what the router reports after the return.
    const size_t toolCount = manager.GetToolCount();

    // The old server must be gone before the new one is made. Assigning the new one directly would
    // construct it first, while the old one still held the port.
    peer.reset();
    // Over Streamable HTTP nothing tells of the stop but the next call.
    auto down = manager.CallTool("every.echo", hello);
    ASSERT_FALSE(down.ok());
    ASSERT_TRUE(log.WaitFor("MCP server 'every' is unreachable: ")) << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Contains("; reconnecting in 100ms")) << ::testing::PrintToString(log.Lines());

    peer = std::make_unique<testing::HTTPPeer>(package, std::vector<std::string>{c.mode}, port);
    ASSERT_EQ(peer->Port(), port) << peer->Failure();
    // The new process needs time to start and attempts may fail meanwhile, so this wait gets a
    // generous 10 s.
    ASSERT_TRUE(log.WaitFor("MCP server 'every' is back: " + std::to_string(toolCount) + " tools",
                            std::chrono::seconds(10)))
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(callText(manager, "every.echo", hello), "Echo: hello");
    EXPECT_TRUE(manager.Close().ok());
  }
}

// A Streamable HTTP server restarted between two calls has lost the session:
// the next call opens a new one by itself, with no reconnection.
TEST(RemoteRouterTest, StreamableServerThatLostTheSessionIsRenewedByTheNextCall) {
  const std::string package = "@modelcontextprotocol/server-everything";
  LogCapture log;
  auto peer = std::make_unique<testing::HTTPPeer>(package, std::vector<std::string>{"streamableHttp"});
  if (!peer->SkipReason().empty()) GTEST_SKIP() << peer->SkipReason();
  ASSERT_GT(peer->Port(), 0) << peer->Failure();
  const int port = peer->Port();
  ToolRouter manager(nullptr);
  ASSERT_TRUE(manager.AddExternalServer("every", remote(peer->URL("/mcp"), "http")).ok());
  // No call is made between the stop and the new start, so the client still holds the old session
  // id when it next sends.
  peer.reset();
  peer = std::make_unique<testing::HTTPPeer>(package, std::vector<std::string>{"streamableHttp"}, port);
  ASSERT_EQ(peer->Port(), port) << peer->Failure();
  // A single call with no retry in the test: the renewal has to happen inside it, and the caller
  // sees only the answer.
  EXPECT_EQ(callText(manager, "every.echo", json{{"message", "again"}}), "Echo: again");
  // The server was never reported as unreachable, which tells a renewed session apart from a
  // reconnection that happened to be quick.
  EXPECT_EQ(log.Count("is unreachable"), 0u) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(manager.Close().ok());
}

}  // namespace
}  // namespace tev
