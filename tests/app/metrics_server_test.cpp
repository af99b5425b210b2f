/*
 * Runs the metrics server inside the test process and checks it over loopback: what its two paths
 * answer, what it refuses, and how it starts and stops. The fixture starts a fresh server for each
 * test on a port the system picks and counts scrapes through the beforeScrape hook. Ordinary
 * requests go through an HTTP client, while odd or oversized ones are written to a plain socket.
 * The service state and the figures belong to the whole process, so tests that set the state put
 * it back to connecting. Address parsing is tested without a server.
 */
#include "app/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/figures.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

TEST(ListenAddressTest, ParsesHostAndPortAndBindsABarePortToLoopback) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
  };
  // The accepted cases cover both ends of the port range, 1 and 65535; 0 and 65536 lie just
  // outside. A port must consist of digits alone, so "+80" and "12ab" fail. An IPv6 host needs
  // brackets, which are removed from the result: without them "::1:9464" does not show where the
  // host ends.
  const std::vector<Case> cases = {
      {":9464", true, "127.0.0.1", 9464},
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {"0.0.0.0:1", true, "0.0.0.0", 1},
      {"localhost:65535", true, "localhost", 65535},
      {"[::1]:9464", true, "::1", 9464},
      {"9464", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:12ab", false, "", 0},
      {"host:+80", false, "", 0},
      {"::1:9464", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    auto got = ParseListenAddress(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (!c.ok) {
      // The message has to quote the refused text, so that a user can see which value was wrong.
      EXPECT_NE(got.error().message().find(c.text), std::string::npos) << got.error().message();
      // A failed result holds no host or port to compare.
      continue;
    }
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MetricsServerOptions o;
    // Port 0 lets the system choose, and Port() tells the tests the number. The address is set
    // directly because ParseListenAddress refuses 0.
    o.address = {"127.0.0.1", 0};
    o.beforeScrape = [this] { scrapes++; };
    // Short, because it decides how long a silent connection can hold up the server; the Stop test
    // and the reads in rawExchange depend on it.
    o.ioTimeout = 500ms;
    auto started = MetricsServer::Start(std::move(o));
    ASSERT_TRUE(started.ok()) << started.error().message();
    // Moves the server out of the result into the fixture, which owns it from here until the test
    // ends.
    server = std::move(*started);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->Port());
    c.set_connection_timeout(2);
    c.set_read_timeout(2);
    return c;
  }

  // Writes request as it is and reads until the server closes; "" when nothing came.
  std::string rawExchange(const std::string& request) {
    // Goes around the HTTP client so that a test decides about each byte, including requests a
    // client might alter or refuse to send.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Ends the read loop after 2 s of silence, should the server fail to close the connection.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    // The result of send is ignored because the server may refuse and close before it has read
    // everything; MSG_NOSIGNAL keeps such a close from ending the test process with SIGPIPE.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buf[4096];
      // Stops at 0, when the server has closed, and at -1, on an error or the time-out; what came
      // before is kept either way.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
  }

  std::unique_ptr<MetricsServer> server;
  // Atomic because the hook runs while the server handles a request, not on the test's own thread.
  std::atomic<int> scrapes{0};
};

TEST_F(MetricsServerTest, HealthFollowsTheServiceState) {
  struct Case {
    ServiceState state;
    int status;
    std::string body;
  };
  // Listening is the one healthy state; the other four answer 503, and the body names the state so
  // that they can be told apart.
  const std::vector<Case> cases = {
      {ServiceState::kConnecting, 503, R"({"status":"unavailable","state":"connecting"})"},
      {ServiceState::kListening, 200, R"({"status":"ok","state":"listening"})"},
      {ServiceState::kResuming, 503, R"({"status":"unavailable","state":"resuming"})"},
      {ServiceState::kReconnecting, 503, R"({"status":"unavailable","state":"reconnecting"})"},
      {ServiceState::kStopping, 503, R"({"status":"unavailable","state":"stopping"})"},
  };
  auto c = client();
  for (const Case& want : cases) {
    SetServiceState(want.state);
    auto res = c.Get("/healthz");
    ASSERT_TRUE(res) << ServiceStateName(want.state);
    EXPECT_EQ(res->status, want.status) << ServiceStateName(want.state);
    EXPECT_EQ(res->body, want.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
  SetServiceState(ServiceState::kConnecting);
}

TEST_F(MetricsServerTest, MetricsAreTheRegistryInTheTextFormat) {
  // Adds to a process-wide figure that other tests may also have raised, so the test looks for the
  // sample's name and not for a value.
  CountEventReceived();
  auto res = client().Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Rendered a second time after the reply; the two texts agree because nothing changes a figure
  // in between.
  EXPECT_EQ(res->body, Figures().Render());
  EXPECT_NE(res->body.find("# TYPE tev_model_request_seconds histogram\n"), std::string::npos);
  EXPECT_NE(res->body.find("\ntev_events_received_total "), std::string::npos);
  // One GET of /metrics runs the hook exactly once.
  EXPECT_EQ(scrapes.load(), 1);
}

TEST_F(MetricsServerTest, AnswersOnlyGetOnItsTwoPaths) {
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  // The path is judged before the method: a wrong method on a known path gives 405, on an unknown
  // one 404. HEAD is refused like the others, and a query string does not change the path.
  const std::vector<Case> cases = {
      {"POST", "/metrics", 405}, {"PUT", "/healthz", 405},  {"DELETE", "/metrics", 405},
      {"HEAD", "/healthz", 405}, {"GET", "/", 404},         {"GET", "/metrics/x", 404},
      {"POST", "/other", 404},   {"GET", "/healthz?x", 200},
  };
  SetServiceState(ServiceState::kListening);
  for (const Case& c : cases) {
    std::string reply = rawExchange(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    // "HTTP/1.1 " has 9 characters and the status 3, so the first 12 hold the complete answer
    // code.
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.method << " " << c.path << ": "
                                                                           << reply;
    if (c.status == 405) {
      EXPECT_NE(reply.find("Allow: GET\r\n"), std::string::npos) << reply;
    }
  }
  SetServiceState(ServiceState::kConnecting);
  // No case is a GET of /metrics itself, and neither a refusal nor a health request may run the
  // hook.
  EXPECT_EQ(scrapes.load(), 0);
}

TEST_F(MetricsServerTest, RefusesLargeRequestsAndBodies) {
  // 9216 bytes, used both as a header value and as a query string.
  const std::string big(9 * 1024, 'a');
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"one long header", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
      {"many headers", [] {
         // Each line is under 40 bytes, but 300 of them come to more than 11,000, so this request
         // is too large only as a whole.
         std::string r = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 300; i++) r += "X-" + std::to_string(i) + ": " + std::string(30, 'b') + "\r\n";
         return r + "\r\n";
       }()},
      {"a long target", "GET /metrics?" + big + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a body", "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const Case& c : cases) {
    std::string reply = rawExchange(c.request);
    // Refused with a status or by closing: never the figures.
    EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << c.name << ": " << reply.substr(0, 80);
    EXPECT_EQ(reply.find("tev_events_received_total"), std::string::npos) << c.name;
  }
  // The refusal has to come before the hook, so an oversized request causes no work on the
  // figures.
  EXPECT_EQ(scrapes.load(), 0);
  // Still answering afterwards.
  auto res = client().Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(MetricsServerTest, StopIsPromptWithAnIdleConnectionOpen) {
  // Connects and then sends nothing, which leaves the server waiting for a request when Stop is
  // called.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto started = std::chrono::steady_clock::now();
  // May wait for the 500 ms read time-out of the idle connection, but not much longer; the limit
  // of 1500 ms leaves room for a slow machine.
  server->Stop();
  // Bounded by the read time-out of the connection that sends nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ::close(fd);
  EXPECT_FALSE(client().Get("/healthz"));
  // A second Stop must be harmless, as the server has already been stopped above.
  server->Stop();
}

TEST(MetricsServerStartTest, AnAddressInUseIsAClearError) {
  MetricsServerOptions first;
  first.address = {"127.0.0.1", 0};
  auto a = MetricsServer::Start(first);
  ASSERT_TRUE(a.ok());
  MetricsServerOptions second;
  // The first server is still held by a, so its port is certainly taken when the second one tries
  // to bind it.
  second.address = {"127.0.0.1", (*a)->Port()};
  auto b = MetricsServer::Start(second);
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().message().find("cannot listen on 127.0.0.1:" + std::to_string((*a)->Port())),
            std::string::npos)
      << b.error().message();
}

}  // namespace
}  // namespace tev
