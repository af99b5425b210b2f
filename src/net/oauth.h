// OAuth 2.1 as a client of an MCP server's authorization server: reading a
// bearer challenge, discovering the server's metadata, PKCE, and the token
// endpoint's grants. Nothing here keeps state or logs: a caller holds the
// tokens and decides when to ask again.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "net/http.h"

namespace tev {

// A metadata document or a token endpoint's reply; more is refused.
inline constexpr size_t kMaxOAuthDocumentBytes = 64 * 1024;

// The bounds of every request of a flow.
struct OAuthLimits {
  std::chrono::milliseconds requestTimeout{30000};
  const DoneSignal* cancel = nullptr;  // ends a request at once when it closes
};

// What a 401 or a 403 says in `WWW-Authenticate: Bearer k="v", ...`.
struct BearerChallenge {
  std::string resourceMetadata;  // resource_metadata
  std::string scope;             // scope
  std::string error;             // error, e.g. "insufficient_scope"
};

// The Bearer challenge of a WWW-Authenticate value, if it has one.
std::optional<BearerChallenge> ParseBearerChallenge(std::string_view header);

// A protected resource's metadata (RFC 9728).
struct ProtectedResourceMetadata {
  std::string resource;
  std::vector<std::string> authorizationServers;
  std::vector<std::string> scopesSupported;
};

// An authorization server's metadata (RFC 8414 / OpenID Connect discovery).
struct AuthServerMetadata {
  std::string issuer;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string registrationEndpoint;  // empty: no dynamic registration
  std::vector<std::string> scopesSupported;
  std::vector<std::string> tokenEndpointAuthMethods;  // empty: the default, client_secret_basic
  std::vector<std::string> codeChallengeMethods;
  bool clientIDMetadataDocumentSupported = false;
  // No metadata was found: the endpoints are the server origin's /authorize,
  // /token and /register, as servers of the 2025-03-26 rules have them.
  bool defaultEndpoints = false;
};

// Where a server's tokens come from, as discovery found it.
struct OAuthServerInfo {
  std::optional<ProtectedResourceMetadata> resource;  // none for 2025-03-26 servers
  AuthServerMetadata server;
  std::string resourceParameter;  // the `resource` of authorization and token requests
  // The scope to ask for: the challenge's, else the resource's scopes_supported
  // (space-separated), else empty (then no scope parameter at all).
  std::string scope;
};

// Discovery for the MCP server at serverURL, from the challenge of its 401 when
// there is one: the protected-resource metadata (the challenge's URL, else the
// path-based well-known URL, then the root one), then the authorization
// server's (OAuth, then OpenID Connect well-known URLs), its issuer checked;
// for a server without resource metadata, its own origin's metadata, else
// the default endpoints. Redirects are not followed. Each document is at most
// kMaxOAuthDocumentBytes.
Result<OAuthServerInfo> DiscoverOAuthServer(HttpClient& http, const std::string& serverURL,
                                            const std::optional<BearerChallenge>& challenge,
                                            const OAuthLimits& limits);

// How the client proves itself at the token endpoint.
struct OAuthClient {
  std::string clientID;
  std::string clientSecret;  // empty: a public client, or private_key_jwt
  // "client_secret_basic", "client_secret_post", "private_key_jwt" or "none";
  // empty: chosen by ChooseTokenEndpointAuthMethod.
  std::string authMethod;
  std::string privateKeyPEM;  // for private_key_jwt: an RSA (RS256) or EC P-256 (ES256) key
};

// The method for client at server: the client's own when it names one the
// server allows, else the first the server lists that the client can do,
// preferring client_secret_basic; "none" for a client without a secret or key.
std::string ChooseTokenEndpointAuthMethod(const AuthServerMetadata& server, const OAuthClient& client);

struct OAuthTokens {
  std::string accessToken;
  std::string refreshToken;  // empty: none granted
  std::string scope;         // as granted (the asked scope when the reply leaves it out)
  // From expires_in; none when the reply gives no lifetime.
  std::optional<std::chrono::system_clock::time_point> expiresAt;
};

struct PKCE {
  std::string verifier;   // 43 to 128 unreserved characters, from a strong random source
  std::string challenge;  // BASE64URL(SHA-256(verifier)), method S256
};
Result<PKCE> MakePKCE();

// Scopes as space-separated words: those of a, then those of b that a lacks
// (a scope that asks for both); and whether held has every word of wanted.
std::string UnionScopes(const std::string& a, const std::string& b);
bool ScopeCovers(const std::string& held, const std::string& wanted);

// A random `state` for one authorization request.
Result<std::string> MakeOAuthState();

// The URL the administrator's browser opens: response_type=code, client_id,
// redirect_uri, code_challenge (S256), state, resource, and scope when not empty.
std::string AuthorizationRequestURL(const OAuthServerInfo& info, const OAuthClient& client,
                                    const std::string& redirectURI, const PKCE& pkce, const std::string& state);

// The token endpoint's grants, each with the `resource` parameter and the
// client's authentication.
Result<OAuthTokens> ExchangeAuthorizationCode(HttpClient& http, const OAuthServerInfo& info, const OAuthClient& client,
                                              const std::string& code, const std::string& verifier,
                                              const std::string& redirectURI, const OAuthLimits& limits);
Result<OAuthTokens> RefreshTokens(HttpClient& http, const OAuthServerInfo& info, const OAuthClient& client,
                                  const std::string& refreshToken, const OAuthLimits& limits);
Result<OAuthTokens> ClientCredentialsGrant(HttpClient& http, const OAuthServerInfo& info, const OAuthClient& client,
                                           const OAuthLimits& limits);

// Dynamic client registration (RFC 7591) of a public client with this redirect
// URI, or a confidential one when the server returns a secret.
Result<OAuthClient> RegisterOAuthClient(HttpClient& http, const OAuthServerInfo& info, const std::string& redirectURI,
                                        const OAuthLimits& limits);

}  // namespace tev
