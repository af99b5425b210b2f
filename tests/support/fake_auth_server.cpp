/*
 * Plays an OAuth authorization server for client tests, with replies shaped by a Config. The
 * constructor registers the routes and then starts the server; metadata replies point the client
 * to the endpoints under Issuer(). /authorize keeps a code, its challenge and its redirect URI,
 * and the token handler checks the next code grant against them after it has checked the client.
 * Handlers run on server threads while the test reads the recorded requests and the code, so mu_
 * guards that shared state. config_ is not changed after construction and is read without the
 * lock.
 */
#include "fake_auth_server.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "net/oauth_encoding.h"

namespace tev::testing {
namespace {

using nlohmann::json;

void oauthError(httplib::Response& res, int status, const std::string& error, const std::string& description) {
  res.status = status;
  res.set_content(json{{"error", error}, {"error_description", description}}.dump(), "application/json");
}

// Collects 6 bits per letter and emits a byte whenever 8 are ready. For "TWE=", 19 and 22 give 12
// bits, of which the top 8 are 77 ("M"); the 4 left over and the 6 of "E" give 97 ("a"). Decoding
// stops at the first character outside the alphabet, here the padding, and leftover bits are
// dropped.
std::string decodeBase64(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    size_t i = kAlphabet.find(c);
    if (i == std::string::npos) break;
    v = v << 6 | static_cast<unsigned>(i);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(v >> bits & 0xff);
    }
  }
  return out;
}

// Maps the two URL variants back to the standard letters. Missing padding does not matter, since
// decodeBase64 does not rely on it.
std::string decodeBase64URL(std::string in) {
  for (auto& c : in) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return decodeBase64(in);
}

// A Config is filled in before the server exists, so it cannot hold the URL; handlers put it in
// when a request comes. Only the first "{base}" is replaced: "{base}/mcp" becomes URL() + "/mcp".
std::string expand(std::string s, const std::string& base) {
  size_t at = s.find("{base}");
  if (at != std::string::npos) s.replace(at, 6, base);
  return s;
}

}  // namespace

// Returns nullopt on success and the reason otherwise. claims is filled before the signature is
// checked, so its content counts only when nullopt came back.
std::optional<std::string> FakeAuthServer::VerifyJWT(const std::string& token, const std::string& publicKeyPEM,
                                                     json& claims) {
  size_t d1 = token.find('.');
  // Without a first dot this search starts at 0 again, and the next line rejects the token. In
  // "a.b.c", d1 is 1 and d2 is 3.
  size_t d2 = token.find('.', d1 == std::string::npos ? 0 : d1 + 1);
  if (d1 == std::string::npos || d2 == std::string::npos) return "not three parts";
  // With exceptions turned off, a parse failure gives a discarded value, which the is_object test
  // below catches.
  json header = json::parse(decodeBase64URL(token.substr(0, d1)), nullptr, false);
  claims = json::parse(decodeBase64URL(token.substr(d1 + 1, d2 - d1 - 1)), nullptr, false);
  if (!header.is_object() || !claims.is_object()) return "header or claims not JSON";
  std::string sig = decodeBase64URL(token.substr(d2 + 1));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicKeyPEM.data(), static_cast<int>(publicKeyPEM.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return "bad public key";
  std::string alg = header.value("alg", "");
  if (alg == "ES256") {
    // The verification below follows the type of the key, not the header, so the two are matched
    // here first.
    if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) return "ES256 with a key that is not EC";
    // A JWT carries an ES256 signature as two plain 32-byte numbers, r then s, while OpenSSL
    // verifies the DER form, so it is re-encoded below.
    if (sig.size() != 64) return "ES256 signature of " + std::to_string(sig.size()) + " bytes";
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(ECDSA_SIG_new(), ECDSA_SIG_free);
    // set0 hands both numbers over to es, which frees them; they must not be freed here.
    ECDSA_SIG_set0(es.get(), BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, hence the OPENSSL_free once it has been
    // copied into sig.
    int len = i2d_ECDSA_SIG(es.get(), &der);
    sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  } else if (alg == "RS256") {
    if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return "RS256 with a key that is not RSA";
  } else {
    return "unknown alg " + alg;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The signature covers the first two parts as sent, still encoded and with the dot between them.
  std::string input = token.substr(0, d2);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return "signature does not verify";
  return std::nullopt;
}

// Routes are all in place before Start, so no request can meet a half-built server. The handlers
// capture this, so the object must stay where it was built.
FakeAuthServer::FakeAuthServer(Config config) : config_(std::move(config)) {
  auto& s = server_.server();
  const std::string base = config_.issuerPath;
  // Requests that no route takes are seen too: a client's order of tries shows in them.
  // (Bodies are read after this point, so the POST routes record their own.)
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    if (req.method != "POST") record(req);
    // Unhandled lets httplib go on to the normal routes; this handler only watches.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // httplib takes the first route that matches, so these must be registered before the built-in
  // ones.
  if (config_.extraRoutes) config_.extraRoutes(s, *this);
  if (!config_.resourceMetadataPath.empty()) {
    s.Get(config_.resourceMetadataPath, [this](const httplib::Request& req, httplib::Response& res) {
      json doc = {{"resource", expand(config_.resource.value_or(ServerURL()), URL())}, {"authorization_servers", {Issuer()}}};
      if (!config_.resourceScopes.empty()) doc["scopes_supported"] = config_.resourceScopes;
      res.set_content(doc.dump(), "application/json");
    });
  }
  if (!config_.metadataPath.empty()) {
    s.Get(config_.metadataPath, [this](const httplib::Request& req, httplib::Response& res) {
      json doc = {{"issuer", expand(config_.issuer.value_or(Issuer()), URL())},
                  {"authorization_endpoint", Issuer() + "/authorize"},
                  {"token_endpoint", Issuer() + "/token"},
                  {"response_types_supported", {"code"}},
                  {"code_challenge_methods_supported", {"S256"}}};
      if (config_.registration) doc["registration_endpoint"] = Issuer() + "/register";
      if (!config_.authMethods.empty()) doc["token_endpoint_auth_methods_supported"] = config_.authMethods;
      if (config_.clientIDMetadataDocuments) doc["client_id_metadata_document_supported"] = true;
      res.set_content(doc.dump(), "application/json");
    });
  }
  s.Get(base + "/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    std::string redirect = req.get_param_value("redirect_uri");
    std::lock_guard<std::mutex> lock(mu_);
    // The pre-routing handler has already recorded this request, so it is in the count: if
    // /authorize is the third recorded request, the code is "code-3". A later call replaces the
    // code, challenge and redirect URI together.
    code_ = "code-" + std::to_string(seen_.size());
    challenge_ = req.get_param_value("code_challenge");
    redirectURI_ = redirect;
    res.set_redirect(redirect + "?code=" + code_ + "&state=" + PercentEncode(req.get_param_value("state")));
  });
  s.Post(base + "/token", [this](const httplib::Request& req, httplib::Response& res) {
    // record releases mu_ before token runs, which matters because token locks the same
    // non-recursive mutex for a code grant.
    record(req);
    token(req, res);
  });
  if (config_.registration) {
    s.Post(base + "/register", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Registration does not look at the request: each client gets the configured ID, the one
      // /token compares with later.
      json reply = {{"client_id", config_.clientID}};
      if (!config_.clientSecret.empty()) reply["client_secret"] = config_.clientSecret;
      if (!config_.registeredAuthMethod.empty()) reply["token_endpoint_auth_method"] = config_.registeredAuthMethod;
      res.status = 201;
      res.set_content(reply.dump(), "application/json");
    });
  }
  server_.Start();
}

// Stops the server before any member goes away. Members are destroyed in reverse order, so seen_
// and mu_ would otherwise be gone while handlers could still use them.
FakeAuthServer::~FakeAuthServer() { server_.Stop(); }

void FakeAuthServer::record(const httplib::Request& req) {
  Seen s;
  s.method = req.method;
  s.path = req.path;
  // A parameter sent more than once keeps one value here; body still holds the raw text.
  for (const auto& [k, v] : req.params) s.params[k] = v;
  s.authorization = req.get_header_value("Authorization");
  s.contentType = req.get_header_value("Content-Type");
  s.body = req.body;
  std::lock_guard<std::mutex> lock(mu_);
  seen_.push_back(std::move(s));
}

// Checks the form type, then the client, then the grant, and answers with the first failure. The
// content type must match exactly, so one with a charset added is refused.
void FakeAuthServer::token(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded")
    return oauthError(res, 400, "invalid_request", "form body expected");
  std::string method = "none";
  std::string id = req.get_param_value("client_id");
  std::string secret;
  std::string auth = req.get_header_value("Authorization");
  // The first kind of credentials found decides the method: Basic header, then assertion, then
  // client_secret. With none of them the method stays "none", and client_id alone identifies the
  // client.
  if (auth.rfind("Basic ", 0) == 0) {
    method = "client_secret_basic";
    std::string pair = decodeBase64(auth.substr(6));
    size_t colon = pair.find(':');
    if (colon == std::string::npos) return oauthError(res, 401, "invalid_client", "no colon in Basic credentials");
    // ID and secret are form-encoded before they are joined, so the split at the first colon comes
    // before decoding. A secret "a/b+c" arrives as "a%2Fb%2Bc"; an unencoded "+" would turn into a
    // space.
    id = httplib::detail::decode_url(pair.substr(0, colon), true);
    secret = httplib::detail::decode_url(pair.substr(colon + 1), true);
  } else if (req.has_param("client_assertion")) {
    method = "private_key_jwt";
    if (req.get_param_value("client_assertion_type") != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer")
      return oauthError(res, 401, "invalid_client", "wrong client_assertion_type");
    json claims;
    if (auto why = VerifyJWT(req.get_param_value("client_assertion"), config_.publicKeyPEM, claims))
      return oauthError(res, 401, "invalid_client", "assertion: " + *why);
    if (claims.value("iss", "") != config_.clientID || claims.value("sub", "") != config_.clientID)
      return oauthError(res, 401, "invalid_client", "assertion names another client");
    std::string aud = claims.value("aud", "");
    // The issuer is accepted with or without a trailing slash.
    if (aud != Issuer() && aud != Issuer() + "/")
      return oauthError(res, 401, "invalid_client", "assertion for audience " + aud);
  } else if (req.has_param("client_secret")) {
    method = "client_secret_post";
    secret = req.get_param_value("client_secret");
  }
  if (!config_.requiredAuthMethod.empty() && method != config_.requiredAuthMethod)
    return oauthError(res, 401, "invalid_client", "expected " + config_.requiredAuthMethod + ", got " + method);
  // An assertion has already named the client through iss and sub, so client_id is not needed with
  // it.
  if (method != "private_key_jwt" && id != config_.clientID)
    return oauthError(res, 401, "invalid_client", "unknown client");
  if ((method == "client_secret_basic" || method == "client_secret_post") && secret != config_.clientSecret)
    return oauthError(res, 401, "invalid_client", "wrong secret " + secret);

  std::string grant = req.get_param_value("grant_type");
  if (grant == "authorization_code") {
    // Held for all three comparisons, so an /authorize running at the same time cannot change the
    // values between them.
    std::lock_guard<std::mutex> lock(mu_);
    // Before the first /authorize, code_ is empty and would equal a missing code parameter; the
    // second test refuses that case.
    if (req.get_param_value("code") != code_ || code_.empty())
      return oauthError(res, 400, "invalid_grant", "unknown code");
    // This is the S256 check of PKCE: hashing the verifier must give the challenge that /authorize
    // received.
    if (Base64URL(SHA256Digest(req.get_param_value("code_verifier"))) != challenge_)
      return oauthError(res, 400, "invalid_grant", "code_verifier does not match");
    if (req.get_param_value("redirect_uri") != redirectURI_)
      return oauthError(res, 400, "invalid_grant", "redirect_uri differs");
  } else if (grant == "refresh_token") {
    // An empty configured token means there is none to refresh; without the second test a request
    // lacking the parameter would match it.
    if (req.get_param_value("refresh_token") != config_.refreshToken || config_.refreshToken.empty())
      return oauthError(res, 400, "invalid_grant", "unknown refresh token");
  } else if (grant != "client_credentials") {
    return oauthError(res, 400, "unsupported_grant_type", grant);
  }
  json reply = {{"access_token", config_.accessToken}, {"token_type", "Bearer"}};
  // With replyRefreshToken false, a code grant still hands out the refresh token but a refresh
  // grant does not, so the client has to keep the one it holds.
  if (!config_.refreshToken.empty() && (grant != "refresh_token" || config_.replyRefreshToken))
    reply["refresh_token"] = config_.refreshToken;
  // Zero is sent as a real lifetime; a negative value leaves the field out.
  if (config_.expiresIn >= 0) reply["expires_in"] = config_.expiresIn;
  if (!config_.grantedScope.empty()) reply["scope"] = config_.grantedScope;
  res.set_content(reply.dump(), "application/json");
}

std::vector<FakeAuthServer::Seen> FakeAuthServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

// Filters the copy that Requests() makes under the lock, so it takes no lock itself. The match is
// on the exact path, and the query is not part of it.
std::vector<FakeAuthServer::Seen> FakeAuthServer::RequestsTo(const std::string& path) const {
  std::vector<Seen> out;
  for (auto& s : Requests())
    if (s.path == path) out.push_back(s);
  return out;
}

// Empty until /authorize has been called.
std::string FakeAuthServer::Code() const {
  std::lock_guard<std::mutex> lock(mu_);
  return code_;
}

}  // namespace tev::testing
