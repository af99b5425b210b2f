/*
 * Runs HttpClient against loopback servers and compares what they received and what the client
 * returned with the expected exchange; the last tests check reply details and URL helpers without
 * a network. A FakeServer gets its handlers first, is started, and then supplies the base URL for
 * the requests passed to Do. Where a test sends several requests through one client, it looks for
 * state left over on the reused handle or connection. Handlers run on the server's side while the
 * test waits in Do, so data they share with it is guarded by a mutex.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/url.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::FakeServer;

TEST(HttpClientTest, StatusLineContentTypeAndBody) {
  FakeServer fs;
  fs.server().Post("/x", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy: " + req.body, "application/json; charset=utf-8");
  });
  fs.Start();
  HttpClient c;
  HttpRequest req;
  req.method = "POST";
  req.url = fs.URL() + "/x";
  req.body = "payload";
  auto r = c.Do(req);
  // An HTTP error status is still a successful exchange: the 503 arrives in the response, and
  // r.ok() is false only when no usable response could be had.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->statusLine, "503 Service Unavailable");
  EXPECT_EQ(r->contentType, "application/json; charset=utf-8");
  EXPECT_EQ(r->body, "busy: payload");
}

TEST(HttpClientTest, BodyLimitWithAndWithoutLength) {
  struct Case {
    const char* name;
    size_t size;
    // When set, the reply has no declared length, so the client has to count the bytes as they
    // arrive instead of refusing from the header.
    bool chunked;  // no Content-Length: the limit is found while reading
  } cases[] = {
      {"at the limit", kMaxBodyBytes, false},
      {"one past", kMaxBodyBytes + 1, false},
      {"at the limit, chunked", kMaxBodyBytes, true},
      {"one past, chunked", kMaxBodyBytes + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fs;
    fs.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      if (!c.chunked) {
        res.set_content(std::string(c.size, 'x'), "text/plain");
        return;
      }
      // httplib calls the provider repeatedly after this handler has returned, so the count of
      // bytes sent lives on the heap and is shared by the copies of the lambda. A plain captured
      // number could not be changed in a lambda that isn't mutable.
      auto sent = std::make_shared<size_t>(0);
      res.set_chunked_content_provider("text/plain", [size = c.size, sent](size_t, httplib::DataSink& sink) {
        if (*sent >= size) {
          sink.done();
          return true;
        }
        // Pieces are at most 1 MiB. For 16777217 bytes that makes 16 full pieces and a last one of
        // a single byte, so the limit is passed only at the very end. The next call then finds
        // nothing left and ends the body.
        size_t n = std::min<size_t>(1 << 20, size - *sent);
        *sent += n;
        return sink.write(std::string(n, 'x').data(), n);
      });
    });
    fs.server().Get("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    fs.Start();
    HttpClient client;
    HttpRequest req;
    req.url = fs.URL() + "/big";
    auto r = client.Do(req);
    if (c.size <= kMaxBodyBytes) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body.size(), c.size);
    } else {
      ASSERT_FALSE(r.ok());
      const std::string& m = r.error().message();
      // Calling rfind with position 0 tests for a prefix: it can match only at the start. The
      // number after the prefix is left open here because a chunked body is counted while it is
      // being read.
      EXPECT_EQ(m.rfind("Get \"" + req.url + "\": response body of at least ", 0), 0u) << m;
      EXPECT_NE(m.find(" bytes exceeds the limit of 16777216 bytes (503 Service Unavailable)"), std::string::npos) << m;
      EXPECT_EQ(r.error().kind(), ErrorKind::kProtocol);
      if (!c.chunked) {
        EXPECT_NE(m.find("at least 16777217 bytes"), std::string::npos) << m;
      }
    }
    // The client goes on working after a refused body.
    req.url = fs.URL() + "/small";
    auto again = client.Do(req);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->body, "ok");
  }
}

TEST(HttpClientTest, TransportErrorNamesMethodAndURL) {
  FakeServer fs;
  fs.Start();
  std::string url = fs.URL() + "/nothing";
  // The URL is taken while the server runs, and stopping it leaves no listener on that port, so
  // the failure comes from the transport and not from an HTTP status.
  fs.Stop();
  HttpClient c;
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  auto r = c.Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Post \"" + url + "\": ", 0), 0u) << r.error().message();
}

// What a fake server was sent, request by request.
struct Received {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> custom;  // the "X-" headers, sorted
  bool hasContentLength = false;
  // The client's own port as the server sees it. Requests of one case that share this port came
  // over the same connection.
  int remotePort = 0;
};

class Recorder {
 public:
  // Registers the same recording handler for five methods, so it has to run before the server
  // starts. The handler captures this, so the Recorder must stay alive for as long as requests are
  // served.
  explicit Recorder(FakeServer& fs) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Received r{req.method, req.path, req.body, {}, req.has_header("Content-Length"), req.remote_port};
      for (const auto& [name, value] : req.headers)
        if (name.rfind("X-", 0) == 0) r.custom.emplace_back(name, value);
      // Sorting by name and then value makes the comparison independent of the order in which the
      // server stores headers. The test sorts its expected list the same way.
      std::sort(r.custom.begin(), r.custom.end());
      // Taken only after the entry is complete, so the lock covers just the append. Seen copies
      // the list under the same lock, and the test can then walk its copy freely.
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(std::move(r));
      res.set_content("ok", "text/plain");
    };
    // Every request of a case must come on one connection.
    fs.server().set_keep_alive_max_count(100);
    fs.server().Get(".*", record);
    fs.server().Post(".*", record);
    fs.server().Put(".*", record);
    fs.server().Delete(".*", record);
    fs.server().Patch(".*", record);
  }
  std::vector<Received> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Received> seen_;
};

TEST(HttpClientTest, AReusedHandleCarriesNothingOfTheRequestBefore) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Step {
    const char* method;
    const char* path;
    Headers headers;
    std::string body;
    std::vector<std::string> parts = {};  // sent as bodyParts instead of body
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"POST with headers and a body, then a bare GET",
       {{"POST", "/a", {{"X-One", "1"}, {"X-Two", "2"}}, "first body"}, {"GET", "/b", {}, ""}}},
      {"GET, then POST, then GET again",
       {{"GET", "/a", {{"X-One", "1"}}, ""}, {"POST", "/b", {{"X-One", "1"}}, "posted"}, {"GET", "/c", {}, ""}}},
      {"POSTs with other headers, the same ones again, then none",
       {{"POST", "/a", {{"X-One", "1"}}, "a"},
        {"POST", "/b", {{"X-Two", "2"}, {"X-Three", "3"}}, "b"},
        {"POST", "/c", {{"X-Two", "2"}, {"X-Three", "3"}}, "c"},
        {"POST", "/d", {}, "d"}}},
      {"a POST with a body, then one without", {{"POST", "/a", {}, "something"}, {"POST", "/b", {}, ""}}},
      {"a header's value changes, its name stays",
       {{"POST", "/a", {{"X-Token", "old"}}, "1"}, {"POST", "/a", {{"X-Token", "new"}}, "2"}}},
      {"DELETE, then GET", {{"DELETE", "/session", {{"X-One", "1"}}, ""}, {"GET", "/a", {}, ""}}},
      {"PUT with a body, DELETE without, then POST",
       {{"PUT", "/a", {}, "put body"}, {"DELETE", "/b", {}, ""}, {"POST", "/c", {}, "post body"}}},
      {"PATCH with a body, then DELETE without", {{"PATCH", "/a", {}, "patch"}, {"DELETE", "/b", {}, ""}}},
      {"a POST in parts, one with a body, then in parts again",
       {{"POST", "/a", {{"X-One", "1"}}, "", {"{\"model\":", "", "[1,2]", "}"}},
        {"POST", "/b", {{"X-One", "1"}}, "whole"},
        {"POST", "/c", {}, "", {"x", "y"}}}},
      {"PUT in parts, then DELETE without a body", {{"PUT", "/a", {}, "", {"put ", "in parts"}}, {"DELETE", "/b", {}, ""}}},
      {"a GET's parts are not sent", {{"POST", "/a", {}, "", {"p"}}, {"GET", "/b", {}, "", {"not sent"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fs;
    Recorder rec(fs);
    fs.Start();
    // One client serves the steps of a case, since reuse of its handle is what is under test. A
    // new client for each step would have nothing to carry over.
    HttpClient client;
    for (const auto& step : c.steps) {
      HttpRequest req;
      req.method = step.method;
      req.url = fs.URL() + step.path;
      req.headers = step.headers;
      req.body = step.body;
      req.bodyParts.assign(step.parts.begin(), step.parts.end());
      auto r = client.Do(req);
      ASSERT_TRUE(r.ok()) << step.method << " " << step.path << ": " << r.error().message();
      EXPECT_EQ(r->body, "ok");
    }
    auto seen = rec.Seen();
    // Must hold before the loop below, which uses the index of a received request to look up its
    // step.
    ASSERT_EQ(seen.size(), c.steps.size());
    for (size_t i = 0; i < seen.size(); i++) {
      SCOPED_TRACE("request " + std::to_string(i + 1));
      const Step& step = c.steps[i];
      EXPECT_EQ(seen[i].method, step.method);
      EXPECT_EQ(seen[i].path, step.path);
      std::string body = step.body;
      // A step fills either body or parts, so joining both gives the expected bytes in either
      // form. The parts {"model":, an empty one, [1,2] and } make {"model":[1,2]}, which shows
      // that an empty part does not end the upload.
      for (const std::string& part : step.parts) body += part;
      EXPECT_EQ(seen[i].body, std::string(step.method) == "GET" ? "" : body);
      Headers want = step.headers;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(seen[i].custom, want);
      // A GET must come without a Content-Length, even when the step has parts, and so must a PUT,
      // DELETE or PATCH with nothing to send. A POST with an empty body is left out of this check,
      // because it may declare a length of 0.
      if (std::string(step.method) == "GET" || (std::string(step.method) != "POST" && body.empty())) {
        EXPECT_FALSE(seen[i].hasContentLength) << "a body came along";
      }
      EXPECT_EQ(seen[i].remotePort, seen[0].remotePort) << "the connection was not reused";
    }
  }
}

// A loopback listener that answers the first request on its first connection,
// reads the second there and closes without an answer, then answers on the
// next connection: libcurl must send a body again, from its start, on a
// connection it reused and found closed.
class ClosingAfterOneServer {
 public:
  // Binding with port 0 lets the system pick a free port, and getsockname reads back which one it
  // was. If a socket call fails, no thread is started and port_ stays 0, so the requests of the
  // test fail.
  ClosingAfterOneServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown wakes a thread blocked in accept, join waits until serve is done
  // with the descriptor, and only then is it closed. Closing first could let the number be reused
  // while serve still holds it.
  ~ClosingAfterOneServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  // The bodies of the requests read, in order.
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> l(mu_);
    return bodies_;
  }

 private:
  // One request's body, or false when the peer went away or took over 5 s.
  bool readRequest(int c, std::string& pending) {
    // Reads until the blank line that ends the head. One read may bring in part of the body or of
    // the next request too, so the bytes collect in pending, which the caller keeps for the life
    // of the connection.
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!fill(c, pending)) return false;
    std::string head = pending.substr(0, end);
    size_t at = head.find("Content-Length: ");
    // The search text is 16 characters long, so the digits start at at + 16, and stoul stops at
    // the end of the line. A request without the header counts as having no body.
    size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    // The 4 is the blank line's own length. With a head of 100 bytes and a body of 5, the request
    // is complete at 109 bytes; the erase below removes exactly those and keeps what follows.
    while (pending.size() < end + 4 + length)
      if (!fill(c, pending)) return false;
    std::lock_guard<std::mutex> l(mu_);
    bodies_.push_back(pending.substr(end + 4, length));
    pending.erase(0, end + 4 + length);
    return true;
  }
  // Appends whatever one read delivers. It returns false on an error, when the peer has closed, or
  // after 5 s without data. The limit applies to each wait, so a large body that keeps arriving
  // may take longer in total.
  static bool fill(int c, std::string& pending) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char buf[65536];
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  }
  static void answer(int c) {
    // The size passed to write leaves out the terminating zero byte, so exactly the two body bytes
    // that Content-Length promises are sent.
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)!::write(c, reply, sizeof reply - 1);
  }
  // On the first connection the second request is read and recorded but gets no answer before the
  // close. The next connection answers until the peer leaves or falls silent. Two requests from
  // the client thus leave three bodies: the first, the second unanswered, and the second again.
  void serve() {
    for (int conn = 0; conn < 2; conn++) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string pending;
      if (conn == 0) {
        if (readRequest(c, pending)) answer(c);
        readRequest(c, pending);
      } else {
        while (readRequest(c, pending)) answer(c);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

TEST(HttpClientTest, ABodyInPartsIsSentAgainWhenAReusedConnectionTurnsOutClosed) {
  ClosingAfterOneServer server;
  HttpClient client;
  // Parts larger than libcurl's upload buffer, and an empty one between them.
  const std::string big(200 * 1024, 'b');
  const std::vector<std::string> parts = {"{\"head\":", big, "", std::string(70 * 1024, 'c'), "}"};
  std::string whole;
  for (const auto& p : parts) whole += p;
  HttpRequest req;
  req.method = "POST";
  req.url = server.URL();
  req.bodyParts.assign(parts.begin(), parts.end());
  req.timeout = 10s;
  // The same request object is sent twice, so Do must leave its parts intact. The first round
  // opens the connection, and the second reuses it and finds it closed.
  for (int i = 0; i < 2; i++) {
    auto r = client.Do(req);
    ASSERT_TRUE(r.ok()) << "request " << i + 1 << ": " << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  auto bodies = server.Bodies();
  ASSERT_EQ(bodies.size(), 3u) << "the second request was not sent again";
  // Compared with == inside EXPECT_TRUE so that a failure prints a size and not the text. The
  // whole body is 8 + 204800 + 0 + 71680 + 1 = 276489 bytes.
  for (const std::string& body : bodies) EXPECT_TRUE(body == whole) << body.size() << " bytes";
}

// The client hands libcurl its URLs parsed; what reaches the server, and how a
// URL libcurl refuses fails, must stay what libcurl does with the URL as text.
TEST(HttpClientTest, URLsGoOutAsLibcurlReadsThemAsText) {
  struct Seen {
    // The target is the path and query as they stood in the request line, so a difference in
    // escaping, dot segments or fragments shows up here.
    std::string target, host, authorization;
    bool operator==(const Seen&) const = default;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  FakeServer fs;
  fs.server().set_keep_alive_max_count(100);
  fs.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back({req.target, req.get_header_value("Host"), req.get_header_value("Authorization")});
    res.set_content("ok", "text/plain");
  });
  fs.Start();
  const std::string at = "127.0.0.1:" + std::to_string(fs.Port());
  const std::string urls[] = {
      "http://" + at + "/plain",
      "http://" + at + "/p?x=1&y=two%20words",
      "http://" + at + "/a%20b/c",
      "http://" + at + "/a/./b/../c",
      "http://" + at + "/f#fragment",
      "http://user:p%40ss@" + at + "/auth",
      "HTTP://" + at + "/upper",
      at + "/no-scheme",
      "http://" + at,
      "http://" + at + "?only=query",
      "http://" + at + "/plain",  // again, after a different one
      "http://127.0.0.1:99999/port",
      "http://[::1/bracket",
      "http://" + at + "/a b",
      "",
  };
  // libcurl itself, given the URL as text.
  auto bare = [](const std::string& url) -> std::string {
    CURL* h = curl_easy_init();
    char err[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Keeps a proxy set in the environment from taking the loopback requests.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // Drops the body by reporting it as fully consumed; without a callback libcurl would write it
    // to standard output. The unary plus turns the lambda into a plain function pointer, which the
    // variadic curl_easy_setopt needs.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (rc == CURLE_OK) return "";
    // The error buffer holds the more detailed text but may stay empty, in which case the general
    // text for the code is used. An empty result from this lambda means success.
    return err[0] ? err : curl_easy_strerror(rc);
  };
  HttpClient client;
  size_t refused = 0;
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    size_t before = seen.size();
    // Bare libcurl goes first, so on success its request lands at index before and the client's at
    // before + 1. If it fails, its text becomes the expected tail of the client's error.
    std::string bareError = bare(url);
    HttpRequest req;
    req.url = url;
    auto r = client.Do(req);
    // Locked only after both transfers are over. The handler takes the same mutex, so holding it
    // during Do would block the answer that Do waits for.
    std::lock_guard<std::mutex> l(mu);
    if (!bareError.empty()) {
      refused++;
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "Get \"" + url + "\": " + bareError);
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before + 1], seen[before]) << "sent " << seen[before + 1].target << ", libcurl "
                                             << seen[before].target;
  }
  // The table must keep URLs of both kinds.
  EXPECT_GE(refused, 3u);
  // A range and not a fixed number, because the linked libcurl decides which of the URLs it
  // refuses.
  EXPECT_LE(refused, 5u);
}

TEST(HttpClientTest, EachTimeoutBindsOnlyItsOwnRequestOnAReusedHandle) {
  // Declared before the server, so the mutex, the condition variable and the flag outlive the
  // handlers that use them.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  FakeServer fs;
  fs.server().set_keep_alive_max_count(100);
  fs.server().Post("/fast", [](const httplib::Request&, httplib::Response& res) { res.set_content("fast", "text/plain"); });
  fs.server().Post("/slow", [](const httplib::Request&, httplib::Response& res) {
    // Longer than the limit of the request before, which must be long
    // enough that a loaded machine never trips it on a loopback answer.
    std::this_thread::sleep_for(1200ms);
    res.set_content("slow", "text/plain");
  });
  fs.server().Post("/never", [&](const httplib::Request&, httplib::Response&) {
    std::unique_lock<std::mutex> l(mu);
    // The 10 s bound lets the handler finish even if a failed assertion leaves the test before
    // released is set.
    cv.wait_for(l, 10s, [&] { return released; });
  });
  fs.Start();
  struct Step {
    const char* path;
    // Zero means no limit. The sequence goes from 1 s to none and back to 50 ms, so both a limit
    // that lingers and a missing limit that lingers would change an outcome.
    std::chrono::milliseconds timeout;
    bool timesOut;
  } steps[] = {
      {"/fast", 1000ms, false},
      {"/slow", 0ms, false},  // the 1 s of the request before must not apply
      {"/fast", 0ms, false},
      {"/never", 50ms, true},  // nor may "no limit" stay from the one before
  };
  HttpClient client;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.path);
    HttpRequest req;
    req.method = "POST";
    req.url = fs.URL() + s.path;
    req.timeout = s.timeout;
    auto r = client.Do(req);
    if (s.timesOut) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find("(timeout)"), std::string::npos) << r.error().message();
      EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
  }
  {
    std::lock_guard<std::mutex> l(mu);
    released = true;
  }
  cv.notify_all();
}

// A handler that holds its request until the test lets go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  // Announces the arrival before blocking, so awaitEntered can tell that the request has reached
  // the server. Both directions share one condition variable, hence notify_all and a separate
  // predicate for each waiter. The flags stay set, so a release that comes before the wait is not
  // lost.
  void wait() {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, 10s, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  void awaitEntered() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 10s, [&] { return entered; });
  }
};

TEST(HttpClientTest, CancelAbortsARequestInFlightPromptly) {
  Gate gate;
  FakeServer fs;
  fs.server().Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content("{}", "application/json");
  });
  fs.Start();
  CancelToken token;
  std::thread canceller([&] {
    // Cancelling only after the handler was entered makes sure the request is in flight and was
    // not refused before it was sent.
    gate.awaitEntered();
    token.Cancel();
  });
  HttpClient c;
  HttpRequest req;
  req.method = "POST";
  req.url = fs.URL() + "/slow";
  auto start = std::chrono::steady_clock::now();
  auto r = c.Do(req, &token.Done());
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, because an early return with a joinable thread would terminate
  // the process. The gate is opened here too, so the server isn't held up by its handler.
  canceller.join();
  gate.release();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("context canceled"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled);
  // The gate holds the handler for up to 10 s, so a return in under 5 s comes from the
  // cancellation and not from a late answer.
  EXPECT_LT(took, 5s);
}

TEST(HttpClientTest, HeadHandlerCanStopBeforeTheBody) {
  FakeServer fs;
  fs.server().Get("/s", [](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
    res.set_content(std::string(1 << 20, 'x'), "text/plain");
  });
  fs.Start();
  HttpClient c;
  HttpRequest req;
  req.url = fs.URL() + "/s";
  size_t bodyBytes = 0;
  HttpStreamHandler h;
  // Returning false ends the exchange after the head. That counts as success: the result keeps
  // status 202, and none of the 1 MiB body reaches onData.
  h.onHead = [](const HttpResponse& head) { return head.status != 202; };
  h.onData = [&](std::string_view d) {
    bodyBytes += d.size();
    return true;
  };
  auto r = c.Do(req, nullptr, &h);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(bodyBytes, 0u);
}

TEST(HttpClientTest, TimeoutEndsAnUnansweredExchange) {
  Gate gate;
  FakeServer fs;
  fs.server().Post("/never", [&](const httplib::Request&, httplib::Response&) { gate.wait(); });
  fs.Start();
  HttpClient c;
  HttpRequest req;
  req.method = "POST";
  req.url = fs.URL() + "/never";
  req.timeout = 50ms;
  auto r = c.Do(req);
  // Opened before the assertions, so a failing one does not leave the handler waiting out its 10 s
  // while the server is torn down.
  gate.release();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("timeout"), std::string::npos) << r.error().message();
}

TEST(HttpReplyTest, DetailsNameStatusContentTypeAndURLWithoutUserInformation) {
  struct Case {
    long status;
    const char* contentType;
    const char* url;
    const char* want;
  } cases[] = {
      {502, "text/html", "http://tev:8080/query", R"( (HTTP status 502, content type "text/html", URL http://tev:8080/query))"},
      {200, "", "http://tev/v1/chat/completions", " (HTTP status 200, no content type, URL http://tev/v1/chat/completions)"},
      {404, "text/plain; charset=utf-8", "https://user:pw@tev/query",
       R"( (HTTP status 404, content type "text/plain; charset=utf-8", URL https://tev/query))"},
      {404, "a/b", "https://us@er:p@w@tev:1/q?x=@", R"( (HTTP status 404, content type "a/b", URL https://tev:1/q?x=@))"},
      {404, "a/b", "http://tev?mail=a@b", R"( (HTTP status 404, content type "a/b", URL http://tev?mail=a@b))"},
      {404, "a/b", "http://:secret@tev", R"( (HTTP status 404, content type "a/b", URL http://tev))"},
      {404, "a/b", "query", R"( (HTTP status 404, content type "a/b", URL query))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpResponse resp;
    resp.status = c.status;
    resp.contentType = c.contentType;
    // User information ends at the last @ before the path or query: us@er:p@w@tev:1 becomes tev:1,
    // while the @ in ?x=@ stays. Text without a scheme, such as query, is passed through as it is.
    EXPECT_EQ(ReplyDetails(resp, c.url), c.want);
  }
}

TEST(URLTest, ReplacePathAndQueryDropsTheBasePrefix) {
  auto ref = ParseURLReference("/message?sessionId=abc");
  ASSERT_TRUE(ref.ok());
  // The reference replaces the base's whole path, so /api/v1 is gone from the result and not
  // joined with /message. Scheme, user, host and port are kept.
  auto u = ReplacePathAndQuery("http://user@tev:8080/api/v1", *ref);
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(*u, "http://user@tev:8080/message?sessionId=abc");
  EXPECT_FALSE(ParseURLReference("/bad%zz").ok());
}

TEST(URLTest, OriginsCompareSchemeHostAndPort) {
  // The host is put in lower case and a missing port is filled in from the scheme, 80 for http and
  // 443 for https. Path and query play no part, so the two URLs compared last have equal origins.
  EXPECT_EQ(*URLOrigin("http://TEV:8080/a"), "http://tev:8080");
  EXPECT_EQ(*URLOrigin("https://tev/a"), "https://tev:443");
  EXPECT_EQ(*URLOrigin("http://tev"), *URLOrigin("http://tev:80/x?y"));
}

}  // namespace
}  // namespace tev
