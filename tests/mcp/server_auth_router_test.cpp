// The router over remote servers whose entries have "auth": a server that
// needs a person is left out with one line, the others go on; one with client
// credentials gets its token from its own challenge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "fake_platform.h"
#include "fake_streamable.h"
#include "mcp/router.h"
#include "net/token_store.h"
#include "test_util.h"

namespace tev {
namespace {

using testing::FakePlatform;
using testing::FakeStreamable;
using testing::LogCapture;

// A Streamable HTTP server that accepts only the bearer tokens its own
// authorization server (same origin) issued, and forgets them on Revoke.
class GuardedServer {
 public:
  GuardedServer()
      : fake_(FakeStreamable::Options{}, [this](httplib::Server& svr) {
          svr.Get("/.well-known/oauth-protected-resource/mcp", [this](const httplib::Request&, httplib::Response& res) {
            json doc = {{"resource", fake_.URL()}, {"authorization_servers", {origin()}}};
            res.set_content(doc.dump(), "application/json");
          });
          svr.Get("/.well-known/oauth-authorization-server", [this](const httplib::Request&, httplib::Response& res) {
            json doc = {{"issuer", origin()}, {"token_endpoint", origin() + "/token"},
                        {"authorization_endpoint", origin() + "/authorize"}};
            res.set_content(doc.dump(), "application/json");
          });
          svr.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            grants_++;
            std::string token = "issued-" + std::to_string(grants_);
            accepted_.insert("Bearer " + token);
            res.set_content(json{{"access_token", token}, {"token_type", "Bearer"}}.dump(), "application/json");
          });
          svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (req.path != "/mcp") return httplib::Server::HandlerResponse::Unhandled;
            std::lock_guard<std::mutex> lock(mu_);
            if (accepted_.count(req.get_header_value("Authorization"))) return httplib::Server::HandlerResponse::Unhandled;
            res.status = 401;
            res.set_header("WWW-Authenticate",
                           "Bearer resource_metadata=\"" + origin() + "/.well-known/oauth-protected-resource/mcp\"");
            return httplib::Server::HandlerResponse::Handled;
          });
        }) {}

  std::string URL() const { return fake_.URL(); }
  void Accept(const std::string& value) {
    std::lock_guard<std::mutex> lock(mu_);
    accepted_.insert(value);
  }
  void Revoke() {
    std::lock_guard<std::mutex> lock(mu_);
    accepted_.clear();
  }
  int Grants() const {
    std::lock_guard<std::mutex> lock(mu_);
    return grants_;
  }

 private:
  std::string origin() const { return URL().substr(0, URL().size() - 4); }

  mutable std::mutex mu_;
  std::set<std::string> accepted_;
  int grants_ = 0;
  FakeStreamable fake_;  // last: its handlers use the members above
};

MCPServerConfig entry(const std::string& url, const std::string& type) {
  MCPServerConfig c;
  c.URL = url;
  c.Type = "http";
  c.Restart = false;
  if (!type.empty()) {
    c.Auth = ServerAuthConfig{};
    c.Auth->Type = type;
    c.Auth->ClientID = "agent";
    if (type == "client_credentials") c.Auth->ClientSecret = "agent-secret";
  }
  return c;
}

std::string callText(const ToolRouter& m, const std::string& tool) {
  auto res = m.CallTool(tool, json{{"message", "hi"}});
  if (!res) return "error: " + res.error().message();
  return res->Content.empty() ? "no content" : res->Content[0].Text;
}

class ServerAuthRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "router_auth_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("STATE_DIRECTORY", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("STATE_DIRECTORY");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
};

TEST_F(ServerAuthRouterTest, ServerThatNeedsAPersonIsLeftOutAndTheOthersGoOn) {
  GuardedServer locked;
  FakeStreamable open;
  MCPConfig config;
  config.MCPServers = {{"locked", entry(locked.URL(), "oauth")}, {"open", entry(open.URL(), "")}};
  LogCapture log;
  ToolRouter router(nullptr);
  router.AddExternalServers(config);
  EXPECT_EQ(callText(router, "open.echo"), "Echo: hi");
  EXPECT_EQ(log.Count("MCP server 'locked' needs authorization: run tev-agent auth locked"), 1u);
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("Failed to add external MCP server 'locked'"), std::string::npos) << line;
  EXPECT_EQ(router.GetServerNames(), (std::vector<std::string>{"tev", "open"}));
}

TEST_F(ServerAuthRouterTest, ClientCredentialsServerIsReachedWithItsOwnToken) {
  GuardedServer guarded;
  ToolRouter router(nullptr);
  Status added = router.AddExternalServer("m2m", entry(guarded.URL(), "client_credentials"));
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(callText(router, "m2m.echo"), "Echo: hi");
  EXPECT_EQ(guarded.Grants(), 1);
  // The server forgets the token: the call's refusal gets a new one.
  guarded.Revoke();
  EXPECT_EQ(callText(router, "m2m.echo"), "Echo: hi");
  EXPECT_EQ(guarded.Grants(), 2);
  (void)router.Close();
}

TEST_F(ServerAuthRouterTest, LaterRefusalOfStoredTokensFailsCallsWithWhatToRun) {
  GuardedServer guarded;
  StoredAuthorization kept;
  kept.tokens.accessToken = "kept-token";
  kept.client.clientID = "agent";
  ASSERT_TRUE(TokenStore(dir_).Save("docs", kept).ok());
  guarded.Accept("Bearer kept-token");
  ToolRouter router(nullptr);
  Status added = router.AddExternalServer("docs", entry(guarded.URL(), "oauth"));
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(callText(router, "docs.echo"), "Echo: hi");
  guarded.Revoke();
  EXPECT_NE(callText(router, "docs.echo").find("MCP server 'docs' needs authorization: run tev-agent auth docs"),
            std::string::npos);
  EXPECT_EQ(guarded.Grants(), 0);
  (void)router.Close();
}

// An HTTP+SSE server that stops taking the kept token and ends its stream:
// each reconnection fails at the stream's refusal, no sooner than the back-off.
TEST_F(ServerAuthRouterTest, ServerThatNeedsAPersonAgainIsRetriedOnlyAtTheBackOff) {
  std::mutex mu;
  bool revoked = false;
  std::vector<std::chrono::steady_clock::time_point> refusals;
  FakePlatform platform(false);
  platform.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    if (!revoked && req.get_header_value("Authorization") == "Bearer kept-token")
      return httplib::Server::HandlerResponse::Unhandled;
    refusals.push_back(std::chrono::steady_clock::now());
    res.status = 401;
    return httplib::Server::HandlerResponse::Handled;
  });
  platform.SetTools(json::parse(R"([{"name":"echo","inputSchema":{"type":"object"}}])"));
  platform.Start();
  StoredAuthorization kept;
  kept.tokens.accessToken = "kept-token";
  ASSERT_TRUE(TokenStore(dir_).Save("old", kept).ok());

  MCPServerConfig config = entry(platform.URL() + "/mcp", "oauth");
  config.Type = "sse";
  config.Restart = true;
  LogCapture log;
  ToolRouter router(nullptr);
  router.SetSupervision({std::chrono::milliseconds(200), std::chrono::seconds(5), std::chrono::seconds(60)});
  Status added = router.AddExternalServer("old", config);
  ASSERT_TRUE(added.ok()) << added.error().message();
  {
    std::lock_guard<std::mutex> lock(mu);
    revoked = true;
  }
  platform.EndStream();
  ASSERT_TRUE(log.WaitFor("needs authorization: run tev-agent auth old; reconnecting in 800ms", std::chrono::seconds(5)));
  (void)router.Close();
  std::lock_guard<std::mutex> lock(mu);
  // After 200 ms, then 400 ms: the refusals come no closer together than that.
  ASSERT_GE(refusals.size(), 2u);
  EXPECT_GE(refusals[1] - refusals[0], std::chrono::milliseconds(390));
  EXPECT_LE(refusals.size(), 3u);
}

}  // namespace
}  // namespace tev
