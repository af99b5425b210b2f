/*
 * Exercises the OAuth client step by step: choosing how to authenticate, making PKCE values,
 * building the authorization URL, running three grants, registering a client and merging scopes.
 * The larger tests start a fake authorization server, let DiscoverOAuthServer fill an
 * OAuthServerInfo from it, pass that to the grant or registration call, and compare the result and
 * often the request the fake recorded. Tests of a single token reply skip discovery and set the
 * token endpoint by hand. Table-driven tests build a fresh fake for each row, so recorded requests
 * do not mix between rows.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <set>

#include "fake_auth_server.h"
#include "net/oauth.h"
#include "net/oauth_encoding.h"
#include "net/url.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::FakeAuthServer;

// Sets just the request timeout, so a server that does not answer fails the test soon; the other
// limits keep their defaults.
OAuthLimits quick() {
  OAuthLimits l;
  l.requestTimeout = 5s;
  return l;
}

// An own method wins if the server lists it or lists nothing. Otherwise the choice follows from
// what the client holds: a secret gives basic, or post when only post is listed; a key gives
// private_key_jwt; neither gives none. A secret facing a server that lists only private_key_jwt
// still yields basic, since there is no key to sign with.
TEST(TokenEndpointAuthMethodTest, Choice) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    const char* own;
    const char* secret;
    const char* key;
    const char* expected;
  } cases[] = {
      {"own method the server lists", {"client_secret_basic", "client_secret_post"}, "client_secret_post", "s", "", "client_secret_post"},
      {"own method the server does not list", {"client_secret_basic"}, "client_secret_post", "s", "", "client_secret_basic"},
      {"own method, server lists nothing", {}, "client_secret_post", "s", "", "client_secret_post"},
      {"basic preferred", {"client_secret_post", "client_secret_basic"}, "", "s", "", "client_secret_basic"},
      {"post when only post", {"client_secret_post"}, "", "s", "", "client_secret_post"},
      {"nothing listed means basic", {}, "", "s", "", "client_secret_basic"},
      {"public client", {"client_secret_basic", "none"}, "", "", "", "none"},
      {"public client, nothing listed", {}, "", "", "", "none"},
      {"key", {"none", "private_key_jwt"}, "", "", "pem", "private_key_jwt"},
      {"secret but server wants a key", {"private_key_jwt"}, "", "s", "", "client_secret_basic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthServerMetadata server;
    server.tokenEndpointAuthMethods = c.listed;
    // The braces fill OAuthClient by position: ID, secret, own method, private key. An empty
    // string means the client has no such value.
    OAuthClient client{"id", c.secret, c.own, c.key};
    EXPECT_EQ(ChooseTokenEndpointAuthMethod(server, client), c.expected);
  }
}

TEST(PKCETest, VerifierAndChallenge) {
  // Verifiers and states go into one set, so three rounds must give six different values, and a
  // state equal to a verifier fails as well.
  std::set<std::string> seen;
  for (int i = 0; i < 3; i++) {
    auto p = MakePKCE();
    ASSERT_TRUE(p.ok());
    // PKCE allows verifiers of 43 to 128 characters from the unreserved set checked below. 32
    // random bytes in unpadded Base64URL make 43 characters, just at the lower end.
    EXPECT_GE(p->verifier.size(), 43u);
    EXPECT_LE(p->verifier.size(), 128u);
    EXPECT_EQ(p->verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
              std::string::npos);
    // This is the S256 rule: the server repeats this computation on the verifier at the token
    // endpoint and compares it with the challenge it was sent earlier.
    EXPECT_EQ(p->challenge, Base64URL(SHA256Digest(p->verifier)));
    EXPECT_TRUE(seen.insert(p->verifier).second);
    auto state = MakeOAuthState();
    ASSERT_TRUE(state.ok());
    // 22 characters of six bits each hold 132 bits, enough for a 128-bit random value.
    EXPECT_GE(state->size(), 22u);
    EXPECT_TRUE(seen.insert(*state).second);
  }
  // SHA-256("abc") is ba7816bf...15ad: URL-safe letters, no padding.
  EXPECT_EQ(Base64URL(SHA256Digest("abc")), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

// Compares the whole URL, so the order of the parameters counts here, and the verifier "v" must
// not appear as a parameter: only its challenge may travel through the browser.
TEST(AuthorizationURLTest, Parameters) {
  OAuthServerInfo info;
  info.server.authorizationEndpoint = "https://as.example/authorize";
  info.resourceParameter = "https://mcp.example/mcp";
  info.scope = "read write";
  // The client ID is itself a URL, which makes its colon and slashes show whether the value is
  // percent-encoded.
  OAuthClient client{"https://client.example/meta.json", "", "", ""};
  PKCE pkce{"v", "chal-lenge_"};
  EXPECT_EQ(AuthorizationRequestURL(info, client, "http://127.0.0.1:8123/callback", pkce, "st+ate"),
            "https://as.example/authorize?response_type=code&client_id=https%3A%2F%2Fclient.example%2Fmeta.json"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8123%2Fcallback&code_challenge=chal-lenge_"
            "&code_challenge_method=S256&state=st%2Bate&resource=https%3A%2F%2Fmcp.example%2Fmcp"
            "&scope=read%20write");
  // An empty scope must leave the parameter out altogether rather than send "scope=" with no
  // value.
  info.scope.clear();
  // The endpoint already has a query, so the parameters must follow with & and not a second
  // question mark; tenant=1 has to survive in front.
  info.server.authorizationEndpoint = "https://as.example/authorize?tenant=1";
  std::string url = AuthorizationRequestURL(info, client, "http://127.0.0.1/cb", pkce, "s");
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(url.rfind("https://as.example/authorize?tenant=1&response_type=code&", 0), 0u) << url;
  EXPECT_EQ(url.find("scope"), std::string::npos) << url;
}

// Derives the public half from a private key in PEM form, so the fake can be given a key that
// matches the one the client signs with.
std::string ecPublicPEM(const std::string& privatePEM) {
  // BIO_new_mem_buf reads the caller's bytes in place and does not copy them, so privatePEM has to
  // outlive this BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(privatePEM.data(), static_cast<int>(privatePEM.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(out.get(), key.get());
  char* data = nullptr;
  // The pointer leads into memory the BIO owns. The string copies those bytes before the BIO is
  // freed on return.
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Makes a fresh P-256 key for each call, so no private key has to be stored with the tests.
std::string newECKey() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  // Without a cipher the key is written unencrypted, which lets it be read back without a
  // passphrase.
  PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The code the fake gives for an authorization request, as a browser would get it.
std::string authorize(HttpClient& http, const OAuthServerInfo& info, const OAuthClient& client, const PKCE& pkce,
                      const std::string& redirect) {
  HttpRequest req;
  // The code is read from the Location header of this very reply, so the helper relies on Do
  // handing back the redirect instead of following it to the callback address, where nothing is
  // started to listen.
  req.url = AuthorizationRequestURL(info, client, redirect, pkce, "state-1");
  auto resp = http.Do(req);
  EXPECT_TRUE(resp.ok());
  // ASSERT macros work only in functions returning void, so the helper records the failure with
  // EXPECT and returns an empty code.
  if (!resp.ok() || !resp->Header("location")) return "";
  std::string loc = *resp->Header("location");
  size_t at = loc.find("code=");
  // The code runs from after "code=" to the next &. With "code=" at 10 and & at 18 the length is
  // 18 - 10 - 5 = 3. When no & follows, the length is huge and substr stops at the end of the
  // string.
  return loc.substr(at + 5, loc.find('&', at) - at - 5);
}

// Runs four authentication methods against three grants, twelve combinations, and checks both the
// tokens read from the reply and the exact form sent to the token endpoint.
TEST(GrantTest, EveryGrantWithEveryClientAuthentication) {
  std::string key = newECKey();
  const char* methods[] = {"client_secret_basic", "client_secret_post", "none", "private_key_jwt"};
  const char* grants[] = {"authorization_code", "refresh_token", "client_credentials"};
  for (const char* method : methods) {
    for (const char* grant : grants) {
      SCOPED_TRACE(std::string(method) + " " + grant);
      FakeAuthServer::Config cfg;
      // The server lists a single method and also requires it, so a client that picks another one
      // should not get its tokens.
      cfg.authMethods = {method};
      cfg.requiredAuthMethod = method;
      cfg.publicKeyPEM = ecPublicPEM(key);
      // Differs from the "read write" asked for below, so the later check shows that the scope
      // comes from the reply and not from the request.
      cfg.grantedScope = "granted";
      FakeAuthServer fs(cfg);
      HttpClient http;
      // The scope of the challenge is what discovery should put into info; it comes back below as
      // the scope parameter of the token request.
      std::optional<BearerChallenge> ch = BearerChallenge{"", "read write", ""};
      auto info = DiscoverOAuthServer(http, fs.ServerURL(), ch, quick());
      ASSERT_TRUE(info.ok()) << info.error().message();
      // The own method stays empty, so the library has to choose one from the server's list and
      // from the secret or key set next.
      OAuthClient client{cfg.clientID, "", "", ""};
      // The prefix covers both client_secret_basic and client_secret_post. For "none" the client
      // keeps neither secret nor key.
      if (std::string(method).rfind("client_secret", 0) == 0) client.clientSecret = cfg.clientSecret;
      if (std::string(method) == "private_key_jwt") client.privateKeyPEM = key;

      // Result needs a value before the branches assign one. Starting with an error makes the
      // check after them fail if a branch sets nothing.
      Result<OAuthTokens> tokens = Error("not run");
      std::map<std::string, std::string> expected;
      const std::string redirect = "http://127.0.0.1:9/callback";
      if (std::string(grant) == "authorization_code") {
        auto pkce = MakePKCE();
        ASSERT_TRUE(pkce.ok());
        // The same redirect address and the verifier belonging to this challenge must be used in
        // the exchange, because the server ties the code to both.
        std::string code = authorize(http, *info, client, *pkce, redirect);
        tokens = ExchangeAuthorizationCode(http, *info, client, code, pkce->verifier, redirect, quick());
        expected = {{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirect},
                    {"code_verifier", pkce->verifier}};
      } else if (std::string(grant) == "refresh_token") {
        tokens = RefreshTokens(http, *info, client, cfg.refreshToken, quick());
        expected = {{"grant_type", "refresh_token"}, {"refresh_token", cfg.refreshToken}};
      } else {
        tokens = ClientCredentialsGrant(http, *info, client, quick());
        expected = {{"grant_type", "client_credentials"}};
      }
      ASSERT_TRUE(tokens.ok()) << tokens.error().message();
      EXPECT_EQ(tokens->accessToken, cfg.accessToken);
      EXPECT_EQ(tokens->refreshToken, cfg.refreshToken);
      EXPECT_EQ(tokens->scope, "granted");
      ASSERT_TRUE(tokens->expiresAt.has_value());
      // The lifetime in the reply is relative, while expiresAt is a point in time. The 30 seconds
      // of slack cover the time between the reply and this check.
      EXPECT_NEAR(std::chrono::duration<double>(*tokens->expiresAt - std::chrono::system_clock::now()).count(), 3600, 30);

      auto seen = fs.RequestsTo("/token");
      // One grant means one token request, so a silent retry fails here. It is an ASSERT because
      // seen[0] is read below.
      ASSERT_EQ(seen.size(), 1u);
      // These two belong to the three grants alike; the branches above add only what is particular
      // to a grant.
      expected["resource"] = fs.ServerURL();
      expected["scope"] = "read write";
      std::string m = method;
      if (m == "client_secret_post") {
        expected["client_id"] = cfg.clientID;
        expected["client_secret"] = cfg.clientSecret;
      } else if (m == "none") {
        expected["client_id"] = cfg.clientID;
      } else if (m == "private_key_jwt") {
        expected["client_assertion_type"] = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
        // The test cannot predict a signed assertion, so it copies the value that was sent; the
        // comparison below then covers the other parameters.
        expected["client_assertion"] = seen[0].params["client_assertion"];
      }
      // Comparing whole maps also catches extra parameters, such as a client_id in the body when
      // the basic method already sends it in the header.
      EXPECT_EQ(seen[0].params, expected);
      EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
      if (m == "client_secret_basic") {
        // ID and secret are encoded separately before they are joined, so a colon inside one
        // cannot be taken for the separator: ID "a:b" with secret "c" gives "a%3Ab:c".
        EXPECT_EQ(seen[0].authorization,
                  "Basic " + Base64(PercentEncode(cfg.clientID) + ":" + PercentEncode(cfg.clientSecret)));
      } else {
        EXPECT_EQ(seen[0].authorization, "");
      }
    }
  }
}

// Covers fields a token reply may leave out. Without a new refresh token the one sent is kept,
// without a scope the one asked for is assumed, and without a lifetime expiresAt stays unset.
TEST(GrantTest, ReplyDetails) {
  struct Case {
    const char* name;
    bool replyRefresh;
    long expiresIn;
    const char* grantedScope;
    const char* expectedRefresh;
    bool expires;
    const char* expectedScope;
  } cases[] = {
      {"refresh reply without a new refresh token keeps the old", false, 60, "", "old-refresh", true, "asked"},
      {"no lifetime", true, -1, "other", "refresh-token-1", false, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthServer::Config cfg;
    cfg.replyRefreshToken = c.replyRefresh;
    cfg.expiresIn = c.expiresIn;
    cfg.grantedScope = c.grantedScope;
    // This value is both what the fake is configured with and what the client sends below, so it
    // must be settled before the fake is built.
    cfg.refreshToken = "old-refresh";
    if (c.replyRefresh) cfg.refreshToken = "refresh-token-1";
    FakeAuthServer fs(cfg);
    HttpClient http;
    auto info = DiscoverOAuthServer(http, fs.ServerURL(), BearerChallenge{"", "asked", ""}, quick());
    ASSERT_TRUE(info.ok()) << info.error().message();
    auto t = RefreshTokens(http, *info, OAuthClient{cfg.clientID, cfg.clientSecret, "", ""}, cfg.refreshToken, quick());
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->refreshToken, c.expectedRefresh);
    EXPECT_EQ(t->expiresAt.has_value(), c.expires);
    EXPECT_EQ(t->scope, c.expectedScope);
  }
}

// An error must name the grant and the server's error code for the user, yet must not carry the
// secret or refresh token, even where the server repeats them in its reply.
TEST(GrantTest, RefusalIsClearAndKeepsSecretsOut) {
  FakeAuthServer::Config cfg;
  FakeAuthServer fs(cfg);
  HttpClient http;
  auto info = DiscoverOAuthServer(http, fs.ServerURL(), std::nullopt, quick());
  ASSERT_TRUE(info.ok()) << info.error().message();
  // The fake echoes a wrong secret in its error_description.
  auto t = ClientCredentialsGrant(http, *info, OAuthClient{cfg.clientID, "wrong-secret-value", "client_secret_post", ""},
                                  quick());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind(), ErrorKind::kHTTPStatus);
  EXPECT_EQ(t.error().status(), 401);
  const std::string& text = t.error().message();
  EXPECT_NE(text.find("client credentials grant: token endpoint refused: invalid_client"), std::string::npos) << text;
  EXPECT_EQ(text.find("wrong-secret-value"), std::string::npos) << text;

  // Here the client's secret is right and only the refresh token is wrong, so the refusal is 400
  // invalid_grant instead of the 401 invalid_client above.
  auto r = RefreshTokens(http, *info, OAuthClient{cfg.clientID, cfg.clientSecret, "", ""}, "stale-refresh-token", quick());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status(), 400);
  EXPECT_NE(r.error().message().find("invalid_grant"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("stale-refresh-token"), std::string::npos);
  EXPECT_EQ(r.error().message().find(cfg.clientSecret), std::string::npos);
}

// Tests both sides of the limit: a reply of exactly kMaxOAuthDocumentBytes is read, one byte more
// is refused.
TEST(GrantTest, TokenReplySizeBound) {
  for (size_t size : {kMaxOAuthDocumentBytes, kMaxOAuthDocumentBytes + 1}) {
    SCOPED_TRACE(size);
    testing::FakeServer fs;
    fs.server().Post("/token", [size](const httplib::Request&, httplib::Response& res) {
      std::string doc = R"({"access_token":"tok","token_type":"bearer"})";
      // Trailing spaces keep the JSON valid, so size alone decides. The document has 44 bytes, so
      // reaching 65536 takes 65492 spaces.
      doc.append(size - doc.size(), ' ');
      res.set_content(doc, "application/json");
    });
    fs.Start();
    OAuthServerInfo info;
    info.server.tokenEndpoint = fs.URL() + "/token";
    HttpClient http;
    auto t = ClientCredentialsGrant(http, info, OAuthClient{"id", "secret", "", ""}, quick());
    if (size == kMaxOAuthDocumentBytes) {
      ASSERT_TRUE(t.ok()) << t.error().message();
      EXPECT_EQ(t->accessToken, "tok");
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_NE(t.error().message().find("exceeds the limit of 65536 bytes"), std::string::npos) << t.error().message();
    }
  }
}

// The type is compared as a whole word without regard to case, so "bearers" fails though it begins
// with "bearer". A reply that names no type is accepted.
TEST(GrantTest, TokenTypeMustBeBearerInAnyCase) {
  struct Case {
    const char* reply;
    bool ok;
  } cases[] = {
      {R"({"access_token":"tok","token_type":"Bearer"})", true},
      {R"({"access_token":"tok","token_type":"bEARER"})", true},
      {R"({"access_token":"tok"})", true},
      {R"({"access_token":"tok","token_type":"mac"})", false},
      {R"({"access_token":"tok","token_type":"bearers"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    testing::FakeServer fs;
    // The handler refers to the row c, which outlives the server because fs is destroyed at the
    // end of each pass.
    fs.server().Post("/token", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.reply, "application/json");
    });
    fs.Start();
    OAuthServerInfo info;
    info.server.tokenEndpoint = fs.URL() + "/token";
    HttpClient http;
    auto t = ClientCredentialsGrant(http, info, OAuthClient{"id", "secret", "", ""}, quick());
    if (c.ok) {
      ASSERT_TRUE(t.ok()) << t.error().message();
      EXPECT_EQ(t->accessToken, "tok");
    } else {
      ASSERT_FALSE(t.ok());
      // The HTTP exchange itself succeeded, so the error is one of protocol and not of status.
      EXPECT_EQ(t.error().kind(), ErrorKind::kProtocol);
      // The closing quote in the pattern shows that the message quotes the type the server sent.
      EXPECT_NE(t.error().message().find("\", not Bearer"), std::string::npos) << t.error().message();
    }
  }
}

// Checks which method is asked for at registration and which one the new client ends up with. When
// the reply has a secret but names no method, authMethod stays empty, and
// ChooseTokenEndpointAuthMethod decides later: with client_secret_post listed alone and a secret,
// that is post.
TEST(RegistrationTest, RegistersAsTheServerAllows) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    const char* secret;              // the reply's client_secret
    const char* registeredMethod;    // the reply's token_endpoint_auth_method
    const char* scope;
    const char* askedMethod;
    const char* clientMethod;
  } cases[] = {
      {"public client", {"none"}, "", "", "", "none", "none"},
      {"nothing listed", {}, "", "", "files:read", "none", "none"},
      {"confidential by the server's choice", {"client_secret_basic"}, "sec-ret", "client_secret_basic", "",
       "client_secret_basic", "client_secret_basic"},
      {"secret without a named method", {"client_secret_post"}, "sec-ret", "", "", "client_secret_post", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthServer::Config cfg;
    cfg.authMethods = c.listed;
    cfg.clientSecret = c.secret;
    cfg.registeredAuthMethod = c.registeredMethod;
    // With no scopes from the resource either, the challenge is the only source, and rows with an
    // empty scope expect no scope member at all.
    cfg.resourceScopes = {};
    FakeAuthServer fs(cfg);
    HttpClient http;
    std::optional<BearerChallenge> ch;
    // The first character of an empty C string is its terminating zero, so such a row leaves ch
    // unset.
    if (*c.scope) ch = BearerChallenge{"", c.scope, ""};
    auto info = DiscoverOAuthServer(http, fs.ServerURL(), ch, quick());
    ASSERT_TRUE(info.ok()) << info.error().message();
    auto client = RegisterOAuthClient(http, *info, "http://127.0.0.1:5/callback", quick());
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ(client->clientID, cfg.clientID);
    EXPECT_EQ(client->clientSecret, c.secret);
    EXPECT_EQ(client->authMethod, c.clientMethod);
    auto seen = fs.RequestsTo("/register");
    ASSERT_EQ(seen.size(), 1u);
    // nlohmann::json turns the outer list of name and value pairs into an object, and the inner
    // lists into arrays, so {"code"} is an array of one string.
    nlohmann::json expected = {{"redirect_uris", {"http://127.0.0.1:5/callback"}},
                               {"client_name", "tev-agent"},
                               {"grant_types", {"authorization_code", "refresh_token"}},
                               {"response_types", {"code"}},
                               {"token_endpoint_auth_method", c.askedMethod}};
    if (*c.scope) expected["scope"] = c.scope;
    // Parsed values are compared, so the order of members is free, but a missing or additional
    // member fails.
    EXPECT_EQ(nlohmann::json::parse(seen[0].body), expected);
    EXPECT_EQ(seen[0].contentType, "application/json");
  }

  // A server without registration must give an error that says so, instead of a client with an
  // empty ID.
  FakeAuthServer::Config none;
  none.registration = false;
  FakeAuthServer fs(none);
  HttpClient http;
  auto info = DiscoverOAuthServer(http, fs.ServerURL(), std::nullopt, quick());
  ASSERT_TRUE(info.ok()) << info.error().message();
  auto client = RegisterOAuthClient(http, *info, "http://127.0.0.1:5/callback", quick());
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().message().find("offers no client registration"), std::string::npos);
}

// Merging keeps the words of the first scope in order and appends the new ones of the second:
// "read" with "write read" gives "read write". Runs of spaces shrink to one, and the result must
// cover both inputs.
TEST(ScopeTest, UnionKeepsTheFirstOrderAndCoversChecksEveryWord) {
  struct Case {
    const char* a;
    const char* b;
    const char* merged;
  } cases[] = {
      {"", "", ""},
      {"read", "", "read"},
      {"", "read write", "read write"},
      {"read", "write read", "read write"},
      {"  read   write ", "admin", "read write admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(UnionScopes(c.a, c.b), c.merged);
    EXPECT_TRUE(ScopeCovers(c.merged, c.a));
    EXPECT_TRUE(ScopeCovers(c.merged, c.b));
  }
  // One missing word is enough to fail, while an empty demand is covered by whatever was granted.
  EXPECT_FALSE(ScopeCovers("read", "read write"));
  EXPECT_TRUE(ScopeCovers("read write", ""));
}

}  // namespace
}  // namespace tev
