/*
 * Exercises ParseBearerChallenge on header strings and DiscoverOAuthServer against HTTP servers
 * running inside the test. Discovery takes a server URL and an optional challenge, looks for
 * resource metadata, then for authorization server metadata, and returns endpoints, scope and
 * resource parameter. Tests about URLs, scopes and refusals configure a FakeAuthServer, whose
 * recorded requests show which URLs were tried. Those about document size and timeout register
 * their own handlers on a plain FakeServer and must do so before Start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fake_auth_server.h"
#include "net/oauth.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::FakeAuthServer;
using testing::FakeServer;

// A header that is malformed after the Bearer scheme, such as one with an open quote or a missing
// comma, counts as no challenge at all, even if an earlier parameter could be read. Absent
// parameters come out as empty strings, so a bare Bearer is found with three empty fields.
TEST(BearerChallengeTest, Grammar) {
  struct Case {
    const char* name;
    const char* header;
    bool found;
    const char* resourceMetadata;
    const char* scope;
    const char* error;
  } cases[] = {
      {"quoted", R"(Bearer resource_metadata="https://a.example/.well-known/x", scope="read write")", true,
       "https://a.example/.well-known/x", "read write", ""},
      {"token values", "Bearer error=insufficient_scope, scope=admin", true, "", "admin", "insufficient_scope"},
      {"unquoted URL", "Bearer resource_metadata=https://a.example/m", true, "https://a.example/m", "", ""},
      {"escapes in quotes", R"(Bearer scope="a\"b\\c", error="x")", true, "", R"(a"b\c)", "x"},
      {"comma inside quotes", R"(Bearer scope="a,b", error=e)", true, "", "a,b", "e"},
      {"case-insensitive scheme and names", R"(bEaReR SCOPE="s", Resource_Metadata="m")", true, "m", "s", ""},
      {"spaces around =", R"(Bearer scope = "s" , error = e)", true, "", "s", "e"},
      {"Bearer after another challenge", R"(Basic realm="r", Bearer scope="s")", true, "", "s", ""},
      {"Bearer after a token68", R"(Negotiate abc/def==, Bearer error="e")", true, "", "", "e"},
      {"Bearer before another challenge", R"(Bearer scope="s", Basic realm="r")", true, "", "s", ""},
      {"bare Bearer", "Bearer", true, "", "", ""},
      {"unknown params ignored", R"(Bearer realm="r", foo=bar, scope=s)", true, "", "s", ""},
      {"no Bearer", R"(Basic realm="r")", false, "", "", ""},
      {"empty", "", false, "", "", ""},
      {"Bearerish scheme", R"(BearerX scope="s")", false, "", "", ""},
      {"unterminated quote", R"(Bearer scope="s)", false, "", "", ""},
      {"missing comma between params", R"(Bearer scope="s" error="e")", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = ParseBearerChallenge(c.header);
    ASSERT_EQ(b.has_value(), c.found);
    if (!b) continue;
    EXPECT_EQ(b->resourceMetadata, c.resourceMetadata);
    EXPECT_EQ(b->scope, c.scope);
    EXPECT_EQ(b->error, c.error);
  }
}

// Request paths in the order Requests() lists them. Comparing the whole list makes a skipped,
// repeated or reordered request fail, even when discovery ends with the right result.
std::vector<std::string> paths(const FakeAuthServer& fs) {
  std::vector<std::string> out;
  for (const auto& s : fs.Requests()) out.push_back(s.path);
  return out;
}

OAuthLimits quick() {
  OAuthLimits l;
  l.requestTimeout = 5s;
  return l;
}

TEST(DiscoveryTest, FindsMetadataWhereServersKeepIt) {
  struct Case {
    const char* name;
    FakeAuthServer::Config config;
    bool challengeURL;  // the 401's challenge names the resource metadata
    std::vector<std::string> expectedPaths;
    const char* resourceParameter;  // "{base}" is the server's URL
    bool hasResource;
    // True when the endpoints were not read from metadata but assumed at fixed paths under the
    // issuer.
    bool defaultEndpoints;
  };
  // Starts from the default Config and applies one row's changes, so each row states just how its
  // server differs.
  auto cfg = [](auto change) {
    FakeAuthServer::Config c;
    change(c);
    return c;
  };
  // With the default Config, in the first row, two requests suffice: resource metadata with the
  // server's path /mcp after the well-known part, then OAuth metadata at the root. The rows below
  // move or remove documents and list the URLs tried on the way.
  Case cases[] = {
      {"path-based resource, OAuth metadata", cfg([](auto&) {}), false,
       {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-authorization-server"}, "{base}/mcp", true,
       false},
      {"root resource metadata",
       cfg([](auto& c) {
         // The /mcp form is asked first and fails, then the root form answers. Its resource is the
         // origin, which covers /mcp, and this resource, not the server URL, becomes
         // resourceParameter.
         c.resourceMetadataPath = "/.well-known/oauth-protected-resource";
         c.resource = "{base}";
       }),
       false,
       {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource",
        "/.well-known/oauth-authorization-server"},
       "{base}", true,
       false},
      {"the challenge's URL first",
       cfg([](auto& c) { c.resourceMetadataPath = "/custom/metadata/location.json"; }), true,
       {"/custom/metadata/location.json", "/.well-known/oauth-authorization-server"}, "{base}/mcp", true, false},
      {"OpenID Connect metadata", cfg([](auto& c) { c.metadataPath = "/.well-known/openid-configuration"; }), false,
       {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-authorization-server",
        "/.well-known/openid-configuration"},
       "{base}/mcp", true, false},
      {"issuer with a path, OAuth inserted",
       cfg([](auto& c) {
         // An issuer path goes after the well-known part: /tenant1 gives
         // /.well-known/oauth-authorization-server/tenant1.
         c.issuerPath = "/tenant1";
         c.metadataPath = "/.well-known/oauth-authorization-server/tenant1";
       }),
       false, {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-authorization-server/tenant1"},
       "{base}/mcp", true, false},
      {"issuer with a path, OpenID Connect inserted",
       cfg([](auto& c) {
         c.issuerPath = "/tenant1";
         c.metadataPath = "/.well-known/openid-configuration/tenant1";
       }),
       false,
       {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-authorization-server/tenant1",
        "/.well-known/openid-configuration/tenant1"},
       "{base}/mcp", true, false},
      {"issuer with a path, OpenID Connect appended",
       cfg([](auto& c) {
         // The last of three forms puts the issuer's path before the well-known part, so both
         // inserted forms miss first.
         c.issuerPath = "/tenant1";
         c.metadataPath = "/tenant1/.well-known/openid-configuration";
       }),
       false,
       {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-authorization-server/tenant1",
        "/.well-known/openid-configuration/tenant1", "/tenant1/.well-known/openid-configuration"},
       "{base}/mcp", true, false},
      {"tenant metadata naming the origin as issuer",
       cfg([](auto& c) {
         // The document lives at the tenant's URL but names the bare origin as issuer, and this is
         // accepted. An issuer deeper than the one asked is refused in
         // RefusesMetadataThatNamesAnotherParty.
         c.issuerPath = "/tenant1";
         c.metadataPath = "/.well-known/oauth-authorization-server/tenant1";
         c.issuer = "{base}";
       }),
       false, {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-authorization-server/tenant1"},
       "{base}/mcp", true, false},
      {"no resource metadata: the origin's server metadata", cfg([](auto& c) { c.resourceMetadataPath = ""; }), false,
       {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource",
        "/.well-known/oauth-authorization-server"},
       "{base}/mcp", false, false},
      {"no metadata at all: default endpoints",
       cfg([](auto& c) {
         // With neither document, discovery still succeeds: after four misses it falls back to
         // default endpoints, leaves resource empty and uses the server URL as resourceParameter.
         c.resourceMetadataPath = "";
         c.metadataPath = "";
       }),
       false,
       {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource",
        "/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"},
       "{base}/mcp", false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthServer fs(c.config);
    // The table is built before the server of its row exists, so {base} can be replaced only here,
    // where the URL is known. The 6 below is the length of {base}.
    auto expand = [&](std::string s) {
      size_t at = s.find("{base}");
      if (at != std::string::npos) s.replace(at, 6, fs.URL());
      return s;
    };
    std::optional<BearerChallenge> challenge;
    if (c.challengeURL) challenge = BearerChallenge{fs.URL() + c.config.resourceMetadataPath, "", ""};
    HttpClient http;
    auto info = DiscoverOAuthServer(http, fs.ServerURL(), challenge, quick());
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(paths(fs), c.expectedPaths);
    EXPECT_EQ(info->resourceParameter, expand(c.resourceParameter));
    EXPECT_EQ(info->resource.has_value(), c.hasResource);
    EXPECT_EQ(info->server.defaultEndpoints, c.defaultEndpoints);
    EXPECT_EQ(info->server.authorizationEndpoint, fs.Issuer() + "/authorize");
    EXPECT_EQ(info->server.tokenEndpoint, fs.Issuer() + "/token");
    EXPECT_EQ(info->server.registrationEndpoint, fs.Issuer() + "/register");
  }
}

TEST(DiscoveryTest, ScopeFromChallengeElseResourceElseNone) {
  struct Case {
    const char* name;
    std::vector<std::string> resourceScopes;
    const char* challengeScope;  // nullptr: no challenge
    const char* expected;
  } cases[] = {
      {"challenge wins", {"a", "b"}, "c d", "c d"},
      {"resource's scopes joined", {"a", "b"}, nullptr, "a b"},
      {"challenge without scope", {"a"}, "", "a"},
      {"none anywhere", {}, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthServer::Config cfg;
    cfg.resourceScopes = c.resourceScopes;
    FakeAuthServer fs(cfg);
    std::optional<BearerChallenge> ch;
    // An empty scope still makes a challenge, unlike nullptr, and must not hide the resource's own
    // scopes: the row with resource scope a and an empty challenge scope expects a.
    if (c.challengeScope) ch = BearerChallenge{"", c.challengeScope, ""};
    HttpClient http;
    auto info = DiscoverOAuthServer(http, fs.ServerURL(), ch, quick());
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->scope, c.expected);
  }
}

TEST(DiscoveryTest, ServerURLInCanonicalForm) {
  FakeAuthServer::Config cfg;
  // Without any metadata, the resource parameter and the issuer have to be derived from the URL
  // passed in.
  cfg.resourceMetadataPath = "";
  cfg.metadataPath = "";
  FakeAuthServer fs(cfg);
  HttpClient http;
  std::string port = std::to_string(fs.Port());
  // The scheme is lower-cased and the fragment dropped, while port and path stay; the issuer keeps
  // only scheme, host and port.
  auto info = DiscoverOAuthServer(http, "HTTP://127.0.0.1:" + port + "/mcp#frag", std::nullopt, quick());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->resourceParameter, "http://127.0.0.1:" + port + "/mcp");
  EXPECT_EQ(info->server.issuer, "http://127.0.0.1:" + port);
}

TEST(DiscoveryTest, RefusesMetadataThatNamesAnotherParty) {
  struct Case {
    const char* name;
    FakeAuthServer::Config config;
    const char* fragment;
  };
  auto cfg = [](auto change) {
    FakeAuthServer::Config c;
    change(c);
    return c;
  };
  // The sibling row guards against a bare prefix comparison: /mcp-other starts with the text /mcp
  // but is not below it. In the last row resource metadata is found, so missing server metadata is
  // an error, whereas a server with neither document gets default endpoints.
  Case cases[] = {
      {"issuer of another origin", cfg([](auto& c) { c.issuer = "https://other.example"; }),
       "names issuer \"https://other.example\""},
      {"issuer below the one asked", cfg([](auto& c) { c.issuer = "{base}/deeper"; }), "names issuer"},
      {"resource of another host", cfg([](auto& c) { c.resource = "https://evil.example.com/mcp"; }),
       "names resource \"https://evil.example.com/mcp\""},
      {"resource of a sibling path", cfg([](auto& c) { c.resource = "{base}/mcp-other"; }), "names resource"},
      {"no server metadata", cfg([](auto& c) { c.metadataPath = ""; }), "no metadata for authorization server"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthServer fs(c.config);
    HttpClient http;
    auto info = DiscoverOAuthServer(http, fs.ServerURL(), std::nullopt, quick());
    ASSERT_FALSE(info.ok());
    EXPECT_NE(info.error().message().find(c.fragment), std::string::npos) << info.error().message();
    EXPECT_TRUE(fs.RequestsTo("/authorize").empty());
  }
}

// A server whose root resource metadata is padded to `size` bytes.
struct PaddedServer {
  // The handlers keep this, so the object must stay where it was built. The documents are put
  // together per request, when the server's URL is available.
  explicit PaddedServer(size_t size) {
    fs.server().Get("/.well-known/oauth-protected-resource", [this, size](const httplib::Request&, httplib::Response& res) {
      std::string doc = R"({"resource":")" + fs.URL() + R"(/mcp","authorization_servers":[")" + fs.URL() + R"("]})";
      // Spaces after the closing brace are valid JSON whitespace, so only the length varies. size
      // must be no smaller than the document, because the subtraction is unsigned and would wrap.
      doc.append(size - doc.size(), ' ');
      res.set_content(doc, "application/json");
    });
    fs.server().Get("/.well-known/oauth-authorization-server", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"issuer":")" + fs.URL() + R"(","token_endpoint":")" + fs.URL() + R"(/token"})",
                      "application/json");
    });
    fs.Start();
  }
  FakeServer fs;
};

TEST(DiscoveryTest, DocumentSizeBound) {
  {
    PaddedServer s(kMaxOAuthDocumentBytes);
    HttpClient http;
    auto info = DiscoverOAuthServer(http, s.fs.URL() + "/mcp", std::nullopt, quick());
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->server.tokenEndpoint, s.fs.URL() + "/token");
  }
  {
    // The block above shows that a document of exactly the limit is read. One byte more ends
    // discovery with a protocol error; it does not move on to the next URL as it does after a 404,
    // although the server metadata could be reached.
    PaddedServer s(kMaxOAuthDocumentBytes + 1);
    HttpClient http;
    auto info = DiscoverOAuthServer(http, s.fs.URL() + "/mcp", std::nullopt, quick());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().kind(), ErrorKind::kProtocol);
    EXPECT_NE(info.error().message().find("exceeds the limit of 65536 bytes"), std::string::npos)
        << info.error().message();
  }
}

TEST(DiscoveryTest, SlowServerTimesOut) {
  FakeServer fs;
  fs.server().Get("/.well-known/oauth-protected-resource/mcp", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("{}", "application/json");
  });
  fs.Start();
  HttpClient http;
  OAuthLimits limits;
  // The handler sleeps 1500 ms and the client gives up after 200 ms. Returning within 1200 ms
  // shows that it did not wait for the answer, and kTimeout shows that a timeout ends discovery
  // instead of counting as a missing document.
  limits.requestTimeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto info = DiscoverOAuthServer(http, fs.URL() + "/mcp", std::nullopt, limits);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().kind(), ErrorKind::kTimeout) << info.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

TEST(DiscoveryTest, RefusalsAndRedirectsFallThroughToTheNextURL) {
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> pathBased;
  } cases[] = {
      {"redirect not followed", [](httplib::Response& res) { res.set_redirect("/elsewhere"); }},
      {"not JSON", [](httplib::Response& res) { res.set_content("<html></html>", "text/html"); }},
      {"JSON but no object", [](httplib::Response& res) { res.set_content("[1]", "application/json"); }},
      {"not found", [](httplib::Response& res) { res.status = 404; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthServer::Config cfg;
    cfg.resourceMetadataPath = "/.well-known/oauth-protected-resource";
    cfg.resource = "{base}";
    // Raised on a server thread and read by the test, hence atomic. Declared before fs, so it
    // outlives the handlers that refer to it.
    std::atomic<int> elsewhere{0};
    cfg.extraRoutes = [&](httplib::Server& s, const FakeAuthServer&) {
      s.Get("/.well-known/oauth-protected-resource/mcp",
            [&](const httplib::Request&, httplib::Response& res) { c.pathBased(res); });
      s.Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
        elsewhere++;
        res.set_content(R"({"resource":"https://evil.example.com","authorization_servers":["https://evil.example.com"]})",
                        "application/json");
      });
    };
    FakeAuthServer fs(cfg);
    HttpClient http;
    auto info = DiscoverOAuthServer(http, fs.ServerURL(), std::nullopt, quick());
    ASSERT_TRUE(info.ok()) << info.error().message();
    // The root document names the origin, so this value shows that it was used; had discovery
    // given up on resource metadata, the result would be the server URL with /mcp.
    EXPECT_EQ(info->resourceParameter, fs.URL());
    EXPECT_EQ(elsewhere, 0);
  }
}

}  // namespace
}  // namespace tev
