// PKCE, the authorization URL, the token endpoint's grants and dynamic
// client registration.
#include <algorithm>
#include <sstream>
#include <utility>

#include "base/ascii.h"
#include "base/json.h"
#include "net/jwt.h"
#include "net/oauth.h"
#include "net/oauth_encoding.h"
#include "net/oauth_fetch.h"
#include "net/url.h"

namespace tev {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Secrets the caller sent, cut out of whatever a server's error text echoes.
std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // tokenRequest adds the client secret even when a public client has none. An empty string is
    // found at every position, so replacing it would never end; this skip prevents that.
    if (secret.size() < 4) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "[REDACTED]");
  }
  return text;
}

// What a server's refusal says, from its OAuth error reply when it sent one.
Error refusal(const std::string& what, const HttpResponse& resp, const std::string& url,
              const std::vector<std::string>& secrets) {
  std::string text = what + " refused";
  // The body is optional help: when it is not a JSON object, the error still carries the status
  // and the reply details.
  auto parsed = ParseJSON(resp.body);
  if (parsed && parsed->is_object()) {
    auto err = parsed->find("error");
    if (err != parsed->end() && err->is_string()) text += ": " + err->get<std::string>();
    auto desc = parsed->find("error_description");
    if (desc != parsed->end() && desc->is_string()) {
      std::string d = desc->get<std::string>();
      // A description is for people; a long one is mostly an echo of the request.
      if (d.size() > 300) d = d.substr(0, 300) + "...";
      text += " (" + d + ")";
    }
  }
  return Error::HTTPStatus(resp.status, withoutSecrets(text, secrets) + ReplyDetails(resp, url));
}

Result<OAuthTokens> readTokens(const HttpResponse& resp, const std::string& url, const std::string& askedScope) {
  auto parsed = ParseJSON(resp.body);
  if (!parsed || !parsed->is_object())
    return Error(ErrorKind::kProtocol, "token endpoint reply is not a JSON object" + ReplyDetails(resp, url));
  const json& v = *parsed;
  OAuthTokens t;
  auto access = v.find("access_token");
  // The access token is the one member a reply must have. Missing, of another type or empty, it
  // makes the whole reply a protocol error, even though the status was a success.
  if (access == v.end() || !access->is_string() || access->get<std::string>().empty())
    return Error(ErrorKind::kProtocol, "token endpoint reply has no access_token" + ReplyDetails(resp, url));
  t.accessToken = access->get<std::string>();
  auto type = v.find("token_type");
  // A reply that leaves the type out, or gives something other than a string, is taken as Bearer.
  // A type that is named must match, in any letter case, because a token of another kind could not
  // be used the same way.
  if (type != v.end() && type->is_string()) {
    if (!EqualFoldASCII(type->get<std::string>(), "bearer"))
      return Error(ErrorKind::kProtocol, "token endpoint granted a token of type \"" + type->get<std::string>() +
                                             "\", not Bearer" + ReplyDetails(resp, url));
  }
  t.refreshToken = StringMember(v, "refresh_token");
  auto scope = v.find("scope");
  // A server may leave the scope out when it granted what was asked, so the asked scope is
  // recorded then. A scope the server does state wins, even when it is narrower.
  t.scope = scope != v.end() && scope->is_string() ? scope->get<std::string>() : askedScope;
  auto expires = v.find("expires_in");
  if (expires != v.end()) {
    // Negative means no usable lifetime, which leaves expiresAt unset instead of failing the
    // grant. Some servers send the number as a string: "3600" becomes 3600.0 and an expiry one
    // hour from now, while text that std::stod cannot read throws and ends as -1.
    double secs = -1;
    if (expires->is_number()) {
      secs = expires->get<double>();
    } else if (expires->is_string()) {
      try {
        secs = std::stod(expires->get<std::string>());
      } catch (...) {
        secs = -1;
      }
    }
    if (secs >= 0 && secs < 1e10)
      t.expiresAt = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(secs));
  }
  return t;
}

// One grant at the token endpoint, the client authenticated as its method says.
Result<OAuthTokens> tokenRequest(HttpClient& http, const OAuthServerInfo& info, const OAuthClient& client,
                                 Fields fields, std::vector<std::string> secrets, const OAuthLimits& limits) {
  const std::string& url = info.server.tokenEndpoint;
  if (url.empty()) return Error("authorization server has no token endpoint");
  // The resource and scope go into every kind of grant, so callers pass just the fields that are
  // particular to theirs.
  if (!info.resourceParameter.empty()) fields.emplace_back("resource", info.resourceParameter);
  if (!info.scope.empty()) fields.emplace_back("scope", info.scope);

  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  std::string method = ChooseTokenEndpointAuthMethod(info.server, client);
  // From here on the secret is on the list that refusal cuts from the server's error text; the
  // caller has already put its code, verifier or refresh token there.
  secrets.push_back(client.clientSecret);
  if (method == "client_secret_basic") {
    if (client.clientSecret.empty()) return Error("client_secret_basic needs a client secret");
    // Both halves are percent-encoded before they are joined, so the one bare colon is the
    // separator. Client ID "a:b" with secret "c" is sent as the base64 of "a%3Ab:c".
    req.headers.emplace_back("Authorization", "Basic " + Base64(PercentEncode(client.clientID) + ":" +
                                                                PercentEncode(client.clientSecret)));
  } else if (method == "client_secret_post") {
    if (client.clientSecret.empty()) return Error("client_secret_post needs a client secret");
    fields.emplace_back("client_id", client.clientID);
    fields.emplace_back("client_secret", client.clientSecret);
  } else if (method == "private_key_jwt") {
    // The audience is the issuer, as the newer rules want; servers of the
    // older ones take the token endpoint, the fallback without an issuer.
    const std::string& aud = info.server.issuer.empty() ? url : info.server.issuer;
    // Signed anew for each request, with the current time passed in, so no assertion is kept or
    // used again.
    auto assertion = SignClientAssertion(client.privateKeyPEM, client.clientID, aud, std::chrono::system_clock::now());
    if (!assertion) return assertion.error().Wrap("private_key_jwt");
    // Copied to the redaction list before the move below empties it.
    secrets.push_back(*assertion);
    fields.emplace_back("client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    fields.emplace_back("client_assertion", std::move(*assertion));
  } else {
    // The branch for "none" and for any method not handled above: the client names itself in the
    // body and proves nothing. With Basic the ID is in the header instead.
    fields.emplace_back("client_id", client.clientID);
  }
  // Encoded only now, because the authentication branches above may still add fields.
  req.body = FormEncode(fields);

  auto resp = BoundedOAuthExchange(http, std::move(req), limits);
  if (!resp) return resp.error().Wrap("token endpoint");
  // BoundedOAuthExchange hands back any status as a response, so a redirect, which it does not
  // follow, ends here as a refusal too.
  if (resp->status < 200 || resp->status >= 300) return refusal("token endpoint", *resp, url, secrets);
  return readTokens(*resp, url, info.scope);
}

// Tells whether the client holds the credential a method needs. A method with an unknown name
// gives false, so it is never picked from the server's list by this test.
bool canUse(const std::string& method, const OAuthClient& client) {
  if (method == "none") return true;
  if (method == "client_secret_basic" || method == "client_secret_post") return !client.clientSecret.empty();
  if (method == "private_key_jwt") return !client.privateKeyPEM.empty();
  return false;
}

}  // namespace

// Picks by falling preference: the client's own setting, then Basic, then a signed assertion, then
// whatever else the server lists and the client can do. When nothing listed fits, the credentials
// the client holds decide.
std::string ChooseTokenEndpointAuthMethod(const AuthServerMetadata& server, const OAuthClient& client) {
  const auto& listed = server.tokenEndpointAuthMethods;
  // The client's setting is not checked against its credentials here; tokenRequest reports a
  // missing secret by the method's name. A setting the server does not list is passed over.
  if (!client.authMethod.empty() && (listed.empty() || contains(listed, client.authMethod))) return client.authMethod;
  // A server that lists nothing is taken to accept client_secret_basic, the default in the
  // metadata standard.
  std::vector<std::string> allowed = listed.empty() ? std::vector<std::string>{"client_secret_basic"} : listed;
  if (canUse("client_secret_basic", client) && contains(allowed, "client_secret_basic")) return "client_secret_basic";
  if (canUse("private_key_jwt", client) && contains(allowed, "private_key_jwt")) return "private_key_jwt";
  // "none" is skipped so that a client with credentials does not go without them. For a list of
  // "none" and "client_secret_post", a client with a secret gets "client_secret_post"; one without
  // credentials falls through to "none" at the end.
  for (const auto& m : allowed)
    if (m != "none" && canUse(m, client)) return m;
  if (!client.clientSecret.empty()) return "client_secret_basic";
  if (!client.privateKeyPEM.empty()) return "private_key_jwt";
  return "none";
}

Result<PKCE> MakePKCE() {
  auto bytes = RandomBytes(32);
  if (!bytes) return bytes.error().Wrap("PKCE");
  PKCE p;
  // 32 bytes make 43 characters without padding, the shortest verifier PKCE allows, so fewer
  // random bytes would break the rule.
  p.verifier = Base64URL(*bytes);
  // The hash is taken over the verifier's text, not over the random bytes, because the server sees
  // only that text and must reach the same digest.
  p.challenge = Base64URL(SHA256Digest(p.verifier));
  return p;
}

Result<std::string> MakeOAuthState() {
  // 24 is a multiple of three, so the state is exactly 32 characters.
  auto bytes = RandomBytes(24);
  if (!bytes) return bytes.error().Wrap("OAuth state");
  return Base64URL(*bytes);
}

std::string AuthorizationRequestURL(const OAuthServerInfo& info, const OAuthClient& client,
                                    const std::string& redirectURI, const PKCE& pkce, const std::string& state) {
  Fields q = {{"response_type", "code"},          {"client_id", client.clientID},
              {"redirect_uri", redirectURI},      {"code_challenge", pkce.challenge},
              {"code_challenge_method", "S256"}, {"state", state}};
  if (!info.resourceParameter.empty()) q.emplace_back("resource", info.resourceParameter);
  if (!info.scope.empty()) q.emplace_back("scope", info.scope);
  const std::string& base = info.server.authorizationEndpoint;
  // The endpoint may already have a query: one ending in "/authorize?tenant=1" is continued with
  // "&response_type=code". The check below covers an endpoint that already ends in a separator,
  // which must not get a second one.
  char sep = base.find('?') == std::string::npos ? '?' : '&';
  if (!base.empty() && (base.back() == '?' || base.back() == '&')) return base + FormEncode(q);
  return base + sep + FormEncode(q);
}

Result<OAuthTokens> ExchangeAuthorizationCode(HttpClient& http, const OAuthServerInfo& info, const OAuthClient& client,
                                              const std::string& code, const std::string& verifier,
                                              const std::string& redirectURI, const OAuthLimits& limits) {
  // The verifier has to be the one whose challenge went into the authorization URL, and
  // redirectURI the same string as there, since the server compares both.
  Fields f = {{"grant_type", "authorization_code"},
              {"code", code},
              {"redirect_uri", redirectURI},
              {"code_verifier", verifier}};
  auto t = tokenRequest(http, info, client, std::move(f), {code, verifier}, limits);
  if (!t) return t.error().Wrap("exchange the authorization code");
  return t;
}

Result<OAuthTokens> RefreshTokens(HttpClient& http, const OAuthServerInfo& info, const OAuthClient& client,
                                  const std::string& refreshToken, const OAuthLimits& limits) {
  Fields f = {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}};
  auto t = tokenRequest(http, info, client, std::move(f), {refreshToken}, limits);
  if (!t) return t.error().Wrap("refresh the tokens");
  // A server may answer a refresh without a new refresh token, meaning that the old one stays
  // valid. It is carried over so that a caller who stores the result does not lose it.
  if (t->refreshToken.empty()) t->refreshToken = refreshToken;
  return t;
}

Result<OAuthTokens> ClientCredentialsGrant(HttpClient& http, const OAuthServerInfo& info, const OAuthClient& client,
                                           const OAuthLimits& limits) {
  // No secrets are listed because the grant adds none of its own; tokenRequest lists the client's.
  auto t = tokenRequest(http, info, client, {{"grant_type", "client_credentials"}}, {}, limits);
  if (!t) return t.error().Wrap("client credentials grant");
  return t;
}

Result<OAuthClient> RegisterOAuthClient(HttpClient& http, const OAuthServerInfo& info, const std::string& redirectURI,
                                        const OAuthLimits& limits) {
  const std::string& url = info.server.registrationEndpoint;
  if (url.empty())
    return Error("register a client: authorization server " + info.server.issuer + " offers no client registration");
  const auto& listed = info.server.tokenEndpointAuthMethods;
  // Registers a public client where the server allows it or lists nothing, so that there is no
  // secret to keep. Otherwise Basic comes before post, and the server's first method is the last
  // resort.
  std::string method = "none";
  if (!listed.empty() && !contains(listed, "none")) {
    method = contains(listed, "client_secret_basic")  ? "client_secret_basic"
             : contains(listed, "client_secret_post") ? "client_secret_post"
                                                      : listed.front();
  }
  json body = {{"redirect_uris", json::array({redirectURI})},
               {"client_name", "tev-agent"},
               {"grant_types", json::array({"authorization_code", "refresh_token"})},
               {"response_types", json::array({"code"})},
               {"token_endpoint_auth_method", method}};
  if (!info.scope.empty()) body["scope"] = info.scope;

  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = WriteJSON(body);
  auto resp = BoundedOAuthExchange(http, std::move(req), limits);
  if (!resp) return resp.error().Wrap("register a client");
  if (resp->status < 200 || resp->status >= 300)
    return refusal("register a client: registration endpoint", *resp, url, {});
  auto parsed = ParseJSON(resp->body);
  if (!parsed || !parsed->is_object())
    return Error(ErrorKind::kProtocol, "register a client: reply is not a JSON object" + ReplyDetails(*resp, url));
  const json& v = *parsed;
  OAuthClient c;
  auto id = v.find("client_id");
  if (id == v.end() || !id->is_string() || id->get<std::string>().empty())
    return Error(ErrorKind::kProtocol, "register a client: reply has no client_id" + ReplyDetails(*resp, url));
  c.clientID = id->get<std::string>();
  c.clientSecret = StringMember(v, "client_secret");
  // The server may register another method than the one asked for, so its answer is stored, and
  // ChooseTokenEndpointAuthMethod tries that first. When it names none, a client without a secret
  // is public, and one with a secret leaves the choice open.
  auto m = v.find("token_endpoint_auth_method");
  if (m != v.end() && m->is_string()) c.authMethod = m->get<std::string>();
  else if (c.clientSecret.empty()) c.authMethod = "none";
  return c;
}

namespace {

std::vector<std::string> scopeWords(const std::string& scope) {
  std::vector<std::string> words;
  std::istringstream in(scope);
  // Extraction splits at any run of white space, so leading, trailing or doubled spaces give no
  // empty words.
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

}  // namespace

// Keeps the words of a in their order and adds those of b that are new: "read write" and "write
// admin" give "read write admin".
std::string UnionScopes(const std::string& a, const std::string& b) {
  std::vector<std::string> words = scopeWords(a);
  for (std::string& w : scopeWords(b)) {
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(std::move(w));
  }
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Compares whole words, in any order, so "admin" does not cover "read". An empty wanted scope is
// covered by anything, even by an empty held one.
bool ScopeCovers(const std::string& held, const std::string& wanted) {
  std::vector<std::string> have = scopeWords(held);
  for (const std::string& w : scopeWords(wanted)) {
    if (std::find(have.begin(), have.end(), w) == have.end()) return false;
  }
  return true;
}

}  // namespace tev
