// An OAuth authorization server and protected resource for tests, on one
// loopback port: resource metadata, server metadata at chosen well-known
// paths, /authorize that redirects at once with a code, /token and /register.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_util.h"

namespace tev::testing {

class FakeAuthServer {
 public:
  struct Config {
    // Where the resource metadata is served; "" for none.
    std::string resourceMetadataPath = "/.well-known/oauth-protected-resource/mcp";
    std::optional<std::string> resource;  // default: URL() + "/mcp"; "{base}" stands for URL()
    std::vector<std::string> resourceScopes;  // scopes_supported of the resource
    // The issuer is URL() + issuerPath; the endpoints live under it too.
    std::string issuerPath;
    std::optional<std::string> issuer;  // what the metadata names, when not the real one ("{base}" as above)
    // Where the server metadata is served; "" for none.
    std::string metadataPath = "/.well-known/oauth-authorization-server";
    std::vector<std::string> authMethods;  // token_endpoint_auth_methods_supported; empty: left out
    bool registration = true;
    bool clientIDMetadataDocuments = false;

    std::string clientID = "client-7";
    std::string clientSecret = "s3cret/with+chars";
    // The only method /token accepts; "" takes any, checked against clientID and clientSecret.
    std::string requiredAuthMethod;
    std::string registeredAuthMethod;  // token_endpoint_auth_method of /register's reply; "" left out

    std::string accessToken = "access-token-1";
    std::string refreshToken = "refresh-token-1";  // "" grants none
    bool replyRefreshToken = true;                 // false: a refresh grant's reply leaves it out
    // For private_key_jwt: the assertion must verify with this key, name
    // clientID as iss and sub, and the issuer as aud.
    std::string publicKeyPEM;
    long expiresIn = 3600;                         // < 0: left out
    std::string grantedScope;                      // "" left out of the reply
    // More routes, set before the server's own, which they take precedence over.
    std::function<void(httplib::Server&, const FakeAuthServer&)> extraRoutes;
  };

  // What a request sent, for tests to check exactly.
  struct Seen {
    std::string method, path;
    std::map<std::string, std::string> params;  // query or form fields
    std::string authorization;                  // the Authorization header
    std::string contentType, body;
  };

  explicit FakeAuthServer(Config config);
  ~FakeAuthServer();

  std::string URL() const { return server_.URL(); }
  int Port() const { return server_.Port(); }
  std::string Issuer() const { return URL() + config_.issuerPath; }
  std::string ServerURL() const { return URL() + "/mcp"; }
  // Every request so far, in order.
  std::vector<Seen> Requests() const;
  std::vector<Seen> RequestsTo(const std::string& path) const;
  // The code /authorize gave out last.
  std::string Code() const;

  // The claims of a signed token that verifies with publicKeyPEM (RS256 or
  // ES256), or an error saying why not.
  static std::optional<std::string> VerifyJWT(const std::string& token, const std::string& publicKeyPEM,
                                              nlohmann::json& claims);

 private:
  void record(const httplib::Request& req);
  void token(const httplib::Request& req, httplib::Response& res);

  Config config_;
  FakeServer server_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::string code_, challenge_, redirectURI_;
};

}  // namespace tev::testing
