// The remote transports' use of an Authorizer, against the Streamable HTTP and
// the HTTP+SSE fakes behind a gate that checks each request's Authorization.
#include "mcp/authorizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "fake_streamable.h"
#include "mcp/sse_transport.h"
#include "mcp/streamable_transport.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::FakePlatform;
using testing::FakeStreamable;

constexpr const char* kChallenge = R"(Bearer resource_metadata="http://127.0.0.1:1/.well-known/oauth-protected-resource")";
constexpr const char* kScopeChallenge = R"(Bearer error="insufficient_scope", scope="admin")";

// Gives value, until a refusal's answer replaces it; records what it heard.
class ScriptedAuthorizer : public Authorizer {
 public:
  struct Heard {
    long status;
    std::string challenge;
  };
  // What a refusal answers; it may set the value the next requests get.
  using OnRefused = std::function<Result<bool>(std::string& value)>;

  ScriptedAuthorizer(std::string value, OnRefused onRefused) : value_(std::move(value)), onRefused_(std::move(onRefused)) {}

  Result<std::string> Authorization(const DoneSignal*) override {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  Result<bool> Refused(const HttpResponse& reply, const DoneSignal*) override {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string* challenge = reply.Header("www-authenticate");
    heard_.push_back({reply.status, challenge ? *challenge : ""});
    return onRefused_(value_);
  }
  std::vector<Heard> heard() const {
    std::lock_guard<std::mutex> lock(mu_);
    return heard_;
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
  OnRefused onRefused_;
  std::vector<Heard> heard_;
};

// Answers a request whose Authorization it does not accept before the fake
// sees it, and records every value that came ("-" for none).
class Gate {
 public:
  // The status for a request with this Authorization; 0 lets it through.
  using Rule = std::function<int(const std::string& authorization)>;
  // forbidden: the challenge of a 403 (nullptr: none).
  Gate(Rule rule, const char* forbidden) : rule_(std::move(rule)), forbidden_(forbidden) {}

  void Install(httplib::Server& svr) {
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      std::string value = req.has_header("Authorization") ? req.get_header_value("Authorization") : "-";
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(req.method + " " + value + (req.get_header_value_count("Authorization") > 1 ? " twice" : ""));
      int status = rule_(value);
      if (status == 0) return httplib::Server::HandlerResponse::Unhandled;
      res.status = status;
      if (status == 401) res.set_header("WWW-Authenticate", kChallenge);
      if (status == 403 && forbidden_) res.set_header("WWW-Authenticate", forbidden_);
      res.set_content(R"({"error":"refused"})", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  std::vector<std::string> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  Rule rule_;
  const char* forbidden_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// Only "Bearer good" passes.
int goodOnly(const std::string& value) { return value == "Bearer good" ? 0 : 401; }

// A remote server of either transport behind a gate, and a client of it.
class Remote {
 public:
  Remote(bool sse, Gate::Rule rule, const char* forbidden = kScopeChallenge) : gate_(std::move(rule), forbidden) {
    if (sse) {
      platform_ = std::make_unique<FakePlatform>(false);
      gate_.Install(platform_->server());
      platform_->Start();
    } else {
      streamable_ = std::make_unique<FakeStreamable>(FakeStreamable::Options{},
                                                     [this](httplib::Server& svr) { gate_.Install(svr); });
    }
  }
  // The client has a static Authorization header too, which the authorizer's replaces.
  std::shared_ptr<MCPClient> Client(std::shared_ptr<Authorizer> authorizer) {
    if (platform_) {
      SSEOptions o;
      o.requestTimeout = o.responseTimeout = o.endpointTimeout = o.streamStatusTimeout = 5s;
      o.streamURL = StreamURL::kAppendMCP;
      o.streamEnd = StreamEnd::kFailRequests;
      o.headers = {{"Authorization", "Bearer static"}};
      o.serverName = "remote";
      o.authorizer = std::move(authorizer);
      return NewSSEClient(platform_->URL(), "", o);
    }
    StreamableOptions o;
    o.requestTimeout = 5s;
    o.authorizer = std::move(authorizer);
    return NewStreamableClient("remote", streamable_->URL(), {{"Authorization", "Bearer static"}}, o);
  }
  // Connect and initialize, or the first error.
  Status Open(MCPClient& client) {
    if (Status st = client.Connect(); !st) return st;
    auto init = client.Initialize();
    if (!init) return init.error();
    return OK();
  }
  Status Call(MCPClient& client) {
    auto got = client.CallTool("echo", json{{"message", "hi"}});
    if (!got) return got.error();
    return OK();
  }
  const Gate& gate() const { return gate_; }

 private:
  Gate gate_;
  std::unique_ptr<FakePlatform> platform_;
  std::unique_ptr<FakeStreamable> streamable_;
};

struct Transport {
  const char* name;
  bool sse;
};
constexpr Transport kTransports[] = {{"Streamable HTTP", false}, {"HTTP+SSE", true}};

bool allAre(const std::vector<std::string>& seen, const std::string& value) {
  for (const std::string& s : seen)
    if (s.substr(s.find(' ') + 1) != value) return false;
  return !seen.empty();
}

TEST(AuthorizerHookTest, EveryRequestCarriesTheAuthorizersValueInPlaceOfTheStaticOne) {
  for (const auto& t : kTransports) {
    SCOPED_TRACE(t.name);
    Remote remote(t.sse, goodOnly);
    auto authorizer = std::make_shared<ScriptedAuthorizer>("Bearer good", [](std::string&) { return false; });
    auto client = remote.Client(authorizer);
    ASSERT_TRUE(remote.Open(*client).ok());
    ASSERT_TRUE(remote.Call(*client).ok());
    (void)client->Close();
    auto seen = remote.gate().seen();
    // The stream's GET (HTTP+SSE), initialize, initialized, the call (and the closing DELETE).
    EXPECT_GE(seen.size(), 3u);
    EXPECT_TRUE(allAre(seen, "Bearer good")) << ::testing::PrintToString(seen);
    EXPECT_TRUE(authorizer->heard().empty());
  }
}

TEST(AuthorizerHookTest, AnEmptyValueSendsNoHeader) {
  for (const auto& t : kTransports) {
    SCOPED_TRACE(t.name);
    Remote remote(t.sse, [](const std::string&) { return 0; });
    auto client = remote.Client(std::make_shared<ScriptedAuthorizer>("", [](std::string&) { return false; }));
    ASSERT_TRUE(remote.Open(*client).ok());
    EXPECT_TRUE(allAre(remote.gate().seen(), "-")) << ::testing::PrintToString(remote.gate().seen());
  }
}

// A refusal that the authorizer mends is sent once more with the new value; a
// second refusal of the same request is its error, never a loop.
TEST(AuthorizerHookTest, RefusedRequestGoesOnceMoreWhenTheAuthorizerHasANewValue) {
  struct Case {
    const char* name;
    const char* next;  // the value after the refusal
    bool again;        // what the refusal answers
    bool opens;
  } cases[] = {
      {"mended", "Bearer good", true, true},
      {"refused again", "Bearer still-bad", true, false},
      {"nothing new", "Bearer old", false, false},
  };
  for (const auto& t : kTransports) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ": " + c.name);
      Remote remote(t.sse, goodOnly);
      auto authorizer = std::make_shared<ScriptedAuthorizer>("Bearer old", [&](std::string& value) {
        value = c.next;
        return c.again;
      });
      auto client = remote.Client(authorizer);
      Status opened = remote.Open(*client);
      EXPECT_EQ(opened.ok(), c.opens) << (opened ? "" : opened.error().message());
      auto heard = authorizer->heard();
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].status, 401);
      EXPECT_EQ(heard[0].challenge, kChallenge);
      auto seen = remote.gate().seen();
      ASSERT_GE(seen.size(), 1u);
      EXPECT_EQ(seen[0].substr(seen[0].find(' ') + 1), "Bearer old");
      if (c.opens) {
        EXPECT_EQ(seen[1].substr(seen[1].find(' ') + 1), "Bearer good");
        ASSERT_TRUE(remote.Call(*client).ok());
      } else {
        EXPECT_EQ(opened.error().message().find("Bearer"), std::string::npos) << opened.error().message();
        // Once more at most: the refused request and, when mended, its repeat.
        EXPECT_EQ(seen.size(), c.again ? 2u : 1u) << ::testing::PrintToString(seen);
      }
    }
  }
}

TEST(AuthorizerHookTest, AuthorizersErrorIsTheRequestsError) {
  const std::string text = "MCP server 'remote' needs authorization: run tev-agent auth remote";
  for (const auto& t : kTransports) {
    SCOPED_TRACE(t.name);
    Remote remote(t.sse, goodOnly);
    auto authorizer = std::make_shared<ScriptedAuthorizer>("Bearer old", [&](std::string&) -> Result<bool> {
      return Error(ErrorKind::kNeedsAuthorization, text);
    });
    auto client = remote.Client(authorizer);
    Status opened = remote.Open(*client);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), ErrorKind::kNeedsAuthorization);
    EXPECT_NE(opened.error().message().find(text), std::string::npos) << opened.error().message();
    EXPECT_EQ(remote.gate().seen().size(), 1u);
  }
}

// A 403 is heard only when its challenge asks for a larger scope; any other
// goes straight back as the call's error.
TEST(AuthorizerHookTest, ForbiddenCallIsHeardOnlyForInsufficientScope) {
  for (const auto& t : kTransports) {
    for (const char* forbidden : {kScopeChallenge, static_cast<const char*>(nullptr)}) {
      SCOPED_TRACE(std::string(t.name) + (forbidden ? ": insufficient scope" : ": plain 403"));
      // Set once the session is open: only the call needs the larger scope.
      auto calling = std::make_shared<std::atomic<bool>>(false);
      Remote remote(
          t.sse, [calling](const std::string& value) { return *calling && value != "Bearer admin" ? 403 : 0; },
          forbidden);
      auto authorizer = std::make_shared<ScriptedAuthorizer>("Bearer small", [](std::string& value) {
        value = "Bearer admin";
        return true;
      });
      auto client = remote.Client(authorizer);
      ASSERT_TRUE(remote.Open(*client).ok());
      *calling = true;
      Status called = remote.Call(*client);
      auto heard = authorizer->heard();
      if (forbidden) {
        EXPECT_TRUE(called.ok()) << called.error().message();
        // The call, and the Streamable HTTP server's GET stream if it opens meanwhile.
        ASSERT_FALSE(heard.empty());
        for (const auto& h : heard) {
          EXPECT_EQ(h.status, 403);
          EXPECT_EQ(h.challenge, kScopeChallenge);
        }
      } else {
        ASSERT_FALSE(called.ok());
        EXPECT_NE(called.error().message().find("403"), std::string::npos) << called.error().message();
        EXPECT_TRUE(heard.empty());
      }
    }
  }
}

TEST(RefusesAuthorizationTest, Tells401AndInsufficientScopeApart) {
  struct Case {
    long status;
    const char* challenge;  // nullptr: none
    bool want;
  } cases[] = {
      {401, nullptr, true},
      {401, kChallenge, true},
      {403, kScopeChallenge, true},
      {403, R"(Bearer error="INSUFFICIENT_SCOPE")", true},
      {403, nullptr, false},
      {403, R"(Bearer error="invalid_token")", false},
      {400, kScopeChallenge, false},
      {200, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + (c.challenge ? c.challenge : "-"));
    HttpResponse reply;
    reply.status = c.status;
    if (c.challenge) reply.headers.emplace_back("www-authenticate", c.challenge);
    EXPECT_EQ(RefusesAuthorization(reply), c.want);
  }
}

}  // namespace
}  // namespace tev
