// A server's authorizer against a small authorization server on a loopback
// port: discovery, the grants, expiry, refusals, the store and their bounds.
#include "mcp/server_auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "fake_auth_server.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

// The shared authorization server for a resource at /mcp whose
// scopes_supported is "read", with a token endpoint of its own that counts
// the grants: tokens are "access-N" and "refresh-N".
class CountingAuthServer {
 public:
  struct Grant {
    std::string type;   // grant_type
    std::string scope;  // "-" when not sent
    std::string refreshToken;
  };

  CountingAuthServer() : server_(config()) {}

  std::string URL() const { return server_.ServerURL(); }
  std::string Challenge() const {
    return "Bearer resource_metadata=\"" + server_.URL() + "/.well-known/oauth-protected-resource/mcp\"";
  }
  std::vector<Grant> Grants() const {
    std::lock_guard<std::mutex> lock(mu_);
    return grants_;
  }

  int expiresIn = 3600;
  bool refreshTokens = false;
  bool refuseRefresh = false;
  std::chrono::milliseconds delay{0};

 private:
  testing::FakeAuthServer::Config config() {
    testing::FakeAuthServer::Config c;
    c.resourceScopes = {"read"};
    c.registration = false;
    c.extraRoutes = [this](httplib::Server& svr, const testing::FakeAuthServer&) {
      svr.Post("/token", [this](const httplib::Request& req, httplib::Response& res) { token(req, res); });
    };
    return c;
  }

  void token(const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(mu_);
    grants_.push_back({req.get_param_value("grant_type"), req.has_param("scope") ? req.get_param_value("scope") : "-",
                       req.get_param_value("refresh_token")});
    if (refuseRefresh && req.get_param_value("grant_type") == "refresh_token") {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant"})", "application/json");
      return;
    }
    std::string n = std::to_string(grants_.size());
    json reply = {{"access_token", "access-" + n}, {"token_type", "Bearer"}};
    if (expiresIn > 0) reply["expires_in"] = expiresIn;
    if (refreshTokens) reply["refresh_token"] = "refresh-" + n;
    res.set_content(reply.dump(), "application/json");
  }

  mutable std::mutex mu_;
  std::vector<Grant> grants_;
  testing::FakeAuthServer server_;  // last: its token route uses the members above
};

HttpResponse refusal(long status, const std::string& challenge) {
  HttpResponse r;
  r.status = status;
  if (!challenge.empty()) r.headers.emplace_back("www-authenticate", challenge);
  return r;
}

std::string valueOf(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

class ServerAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "server_auth_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::system(("rm -rf '" + dir_ + "'").c_str());
    ClearLogSecrets();
  }

  ServerAuthOptions options() {
    ServerAuthOptions o;
    o.requestTimeout = 5000ms;
    o.waitTimeout = 5s;
    o.stateDirectory = dir_;
    o.now = [this] { return std::chrono::system_clock::now() + skew_.load(); };
    return o;
  }
  std::unique_ptr<ServerAuthorizer> clientCredentials(const std::string& scope = "", const std::string& name = "docs") {
    ServerAuthConfig c;
    c.Type = "client_credentials";
    c.ClientID = "agent";
    c.ClientSecret = "client-secret-1";
    c.Scope = scope;
    return std::make_unique<ServerAuthorizer>(name, auth_.URL(), c, options());
  }
  std::unique_ptr<ServerAuthorizer> oauth() {
    ServerAuthConfig c;
    c.Type = "oauth";
    return std::make_unique<ServerAuthorizer>("docs", auth_.URL(), c, options());
  }
  // What the one-time authorization would have kept.
  void store(const std::string& access, const std::string& refresh, std::chrono::seconds left = 3600s) {
    StoredAuthorization a;
    a.info.server.issuer = auth_.URL().substr(0, auth_.URL().size() - 4);
    a.info.server.tokenEndpoint = a.info.server.issuer + "/token";
    a.info.resourceParameter = auth_.URL();
    a.client.clientID = "registered";
    a.tokens.accessToken = access;
    a.tokens.refreshToken = refresh;
    a.tokens.scope = "read";
    a.tokens.expiresAt = std::chrono::system_clock::now() + left;
    ASSERT_TRUE(TokenStore(dir_).Save("docs", a).ok());
  }
  std::optional<StoredAuthorization> stored() {
    auto loaded = TokenStore(dir_).Load("docs");
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    return loaded ? *loaded : std::nullopt;
  }

  CountingAuthServer auth_;
  std::string dir_;
  std::atomic<std::chrono::system_clock::duration> skew_{std::chrono::system_clock::duration(0)};
};

TEST_F(ServerAuthTest, ClientCredentialsFollowTheChallengeAndFetchAgainOnExpiryAndRefusal) {
  auth_.expiresIn = 200;
  auto a = clientCredentials();
  // Nothing known yet: the first request goes without, and its refusal leads.
  EXPECT_EQ(valueOf(a->Authorization(nullptr)), "");
  auto again = a->Refused(refusal(401, auth_.Challenge()), nullptr);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(*again);
  EXPECT_EQ(valueOf(a->Authorization(nullptr)), "Bearer access-1");
  EXPECT_EQ(valueOf(a->Authorization(nullptr)), "Bearer access-1");

  // Within a tenth of its lifetime of expiring, the token is replaced.
  skew_ = 170s;
  EXPECT_EQ(valueOf(a->Authorization(nullptr)), "Bearer access-1");
  skew_ = 185s;
  EXPECT_EQ(valueOf(a->Authorization(nullptr)), "Bearer access-2");

  again = a->Refused(refusal(401, auth_.Challenge()), nullptr);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(valueOf(a->Authorization(nullptr)), "Bearer access-3");

  auto grants = auth_.Grants();
  ASSERT_EQ(grants.size(), 3u);
  for (const auto& g : grants) {
    EXPECT_EQ(g.type, "client_credentials");
    EXPECT_EQ(g.scope, "read");  // the resource's scopes_supported
  }
}

TEST_F(ServerAuthTest, EveryTokenAndSecretIsKeptOutOfTheLog) {
  auth_.refreshTokens = true;
  store("stored-access-token", "stored-refresh-token");
  auto a = oauth();
  auto cc = clientCredentials("", "machine");
  ASSERT_TRUE(cc->Refused(refusal(401, auth_.Challenge()), nullptr).ok());
  EXPECT_EQ(valueOf(a->Authorization(nullptr)), "Bearer stored-access-token");
  testing::LogCapture log;
  Log("held: client-secret-1 access-1 refresh-1 stored-access-token stored-refresh-token");
  skew_ = 3590s;
  EXPECT_EQ(valueOf(a->Authorization(nullptr)), "Bearer access-2");
  Log("refreshed: access-2 refresh-2");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"held: [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED]",
                                                   "refreshed: [REDACTED] [REDACTED]"}));
}

TEST_F(ServerAuthTest, RefusalsGetAtMostTheBoundOfAttempts) {
  auto a = clientCredentials();
  for (int i = 1; i <= kMaxAuthorizationAttempts; i++) {
    SCOPED_TRACE(i);
    auto again = a->Refused(refusal(401, auth_.Challenge()), nullptr);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(*again);
  }
  testing::LogCapture log;
  const std::string text = "MCP server 'docs' still refuses authorization after 3 attempts; no more until the agent restarts";
  for (int i = 0; i < 2; i++) {
    auto again = a->Refused(refusal(401, auth_.Challenge()), nullptr);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), text);
  }
  EXPECT_EQ(auth_.Grants().size(), static_cast<size_t>(kMaxAuthorizationAttempts));
  EXPECT_EQ(log.Count(text), 1u);
  // The token in hand still serves the requests that it may.
  EXPECT_EQ(valueOf(a->Authorization(nullptr)), "Bearer access-3");
}

TEST_F(ServerAuthTest, InsufficientScopeAsksOnceForTheLargerScope) {
  auto a = clientCredentials("read");
  ASSERT_TRUE(a->Refused(refusal(401, auth_.Challenge()), nullptr).ok());
  const std::string scopeChallenge = R"(Bearer error="insufficient_scope", scope="admin read")";
  auto again = a->Refused(refusal(403, scopeChallenge), nullptr);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(*again);
  EXPECT_EQ(valueOf(a->Authorization(nullptr)), "Bearer access-2");

  testing::LogCapture log;
  again = a->Refused(refusal(403, scopeChallenge), nullptr);
  ASSERT_FALSE(again.ok());
  const std::string text = "MCP server 'docs' refuses access even with the scope \"read admin\" it asked for; giving up";
  EXPECT_EQ(again.error().message(), text);
  EXPECT_TRUE(log.Contains(text));
  // A 403 of any other kind is not for the authorizer to mend.
  auto other = clientCredentials()->Refused(refusal(403, R"(Bearer error="invalid_token")"), nullptr);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);

  auto grants = auth_.Grants();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].scope, "read");
  EXPECT_EQ(grants[1].scope, "read admin");
}

TEST_F(ServerAuthTest, OAuthWithoutStoredTokensNeedsAPerson) {
  auto got = oauth()->Authorization(nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::kNeedsAuthorization);
  EXPECT_EQ(got.error().message(), "MCP server 'docs' needs authorization: run tev-agent auth docs");
  EXPECT_TRUE(auth_.Grants().empty());
}

TEST_F(ServerAuthTest, OAuthRefreshesBeforeExpiryAndOnARefusalAndKeepsTheNewTokens) {
  auth_.refreshTokens = true;
  store("stored-access", "stored-refresh");
  auto a = oauth();
  EXPECT_EQ(valueOf(a->Authorization(nullptr)), "Bearer stored-access");
  EXPECT_TRUE(auth_.Grants().empty());

  skew_ = 3590s;
  EXPECT_EQ(valueOf(a->Authorization(nullptr)), "Bearer access-1");
  auto kept = stored();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->tokens.accessToken, "access-1");
  EXPECT_EQ(kept->tokens.refreshToken, "refresh-1");

  auto again = a->Refused(refusal(401, auth_.Challenge()), nullptr);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(*again);
  EXPECT_EQ(valueOf(a->Authorization(nullptr)), "Bearer access-2");
  kept = stored();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->tokens.refreshToken, "refresh-2");

  auto grants = auth_.Grants();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].type, "refresh_token");
  EXPECT_EQ(grants[0].refreshToken, "stored-refresh");
  EXPECT_EQ(grants[1].refreshToken, "refresh-1");
}

TEST_F(ServerAuthTest, OAuthThatCannotRefreshNeedsAPersonUntilOneAuthorizesAgain) {
  const std::string text = "MCP server 'docs' needs authorization: run tev-agent auth docs";
  struct Case {
    const char* name;
    const char* refresh;  // stored
    bool refuseRefresh;
  } cases[] = {{"no refresh token", "", false}, {"refresh refused", "stored-refresh", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth_.refuseRefresh = c.refuseRefresh;
    store("old-access", c.refresh);
    auto a = oauth();
    ASSERT_EQ(valueOf(a->Authorization(nullptr)), "Bearer old-access");
    auto again = a->Refused(refusal(401, auth_.Challenge()), nullptr);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::kNeedsAuthorization);
    EXPECT_EQ(again.error().message(), text);

    // A person ran the authorization: the next refusal finds the new tokens.
    store("new-access", "");
    again = a->Refused(refusal(401, auth_.Challenge()), nullptr);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(*again);
    EXPECT_EQ(valueOf(a->Authorization(nullptr)), "Bearer new-access");
  }
}

TEST_F(ServerAuthTest, OAuthKeepsTheLargerScopeForThePersonToApprove) {
  store("stored-access", "stored-refresh");
  auto a = oauth();
  ASSERT_EQ(valueOf(a->Authorization(nullptr)), "Bearer stored-access");
  auto again = a->Refused(refusal(403, R"(Bearer error="insufficient_scope", scope="write")"), nullptr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::kNeedsAuthorization);
  auto kept = stored();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->neededScope, "read write");
  EXPECT_EQ(kept->tokens.accessToken, "stored-access");
  EXPECT_TRUE(auth_.Grants().empty());
}

// Requests at once while the token is fetched: one fetch, the others wait for it.
TEST_F(ServerAuthTest, OneFetchAtATime) {
  auth_.expiresIn = 600;
  auto a = clientCredentials();
  ASSERT_TRUE(a->Refused(refusal(401, auth_.Challenge()), nullptr).ok());
  auth_.delay = 200ms;
  skew_ = 595s;
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++) threads.emplace_back([&, i] { got[i] = valueOf(a->Authorization(nullptr)); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "Bearer access-2");
  EXPECT_EQ(auth_.Grants().size(), 2u);
}

TEST_F(ServerAuthTest, WaitForAnotherFetchIsBoundedAndEndsWithItsCancel) {
  auto a = [&] {
    ServerAuthConfig c;
    c.Type = "client_credentials";
    c.ClientID = "agent";
    c.ClientSecret = "client-secret-1";
    ServerAuthOptions o = options();
    o.waitTimeout = 100ms;
    return std::make_unique<ServerAuthorizer>("docs", auth_.URL(), c, o);
  }();
  auth_.delay = 1500ms;
  std::thread fetcher([&] { (void)a->Refused(refusal(401, auth_.Challenge()), nullptr); });
  std::this_thread::sleep_for(300ms);  // the fetch is under way
  auto start = std::chrono::steady_clock::now();
  auto timedOut = a->Authorization(nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(timedOut.error().message(), "timeout waiting for the token of MCP server 'docs' after 100ms");
  DoneSignal cancel;
  cancel.Close();
  auto canceled = a->Authorization(&cancel);
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().kind(), ErrorKind::kCanceled);
  fetcher.join();
}

}  // namespace
}  // namespace tev
