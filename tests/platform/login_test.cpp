#include "platform/login.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "net/http.h"
#include "fake_platform.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::FakeServer;
using testing::LogCapture;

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

}  // namespace
}  // namespace tev
