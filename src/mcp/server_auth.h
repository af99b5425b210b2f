// The bearer tokens of one remote server whose entry has "auth": got by the
// client-credentials grant, or kept in the token store after a person's
// one-time authorization, and fetched or refreshed again before they expire
// and when the server refuses them.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/sync.h"
#include "mcp/authorizer.h"
#include "mcp/server_config.h"
#include "net/http.h"
#include "net/oauth.h"
#include "net/token_store.h"

namespace tev {

// Tokens got or refreshed because the server refused the ones held, per
// server, for as long as the agent runs; then every refusal is final.
inline constexpr int kMaxAuthorizationAttempts = 3;

// How long before its expiry a token is replaced: a tenth of its lifetime,
// at most this (this when the lifetime is not known).
inline constexpr std::chrono::seconds kTokenRenewMargin{30};

struct ServerAuthOptions {
  std::chrono::milliseconds requestTimeout{30000};  // each request of the flow
  // The longest a request waits while another one fetches the token.
  std::chrono::nanoseconds waitTimeout = std::chrono::seconds(60);
  // Where the one-time authorization's tokens are; empty: StateDirectory().
  std::string stateDirectory;
  // The clock of token lifetimes; tests move it on.
  std::function<std::chrono::system_clock::time_point()> now;
};

// "MCP server 'NAME' needs authorization: run tev-agent auth NAME", of kind kNeedsAuthorization.
Error NeedsAuthorization(const std::string& serverName);

class ServerAuthorizer : public Authorizer {
 public:
  ServerAuthorizer(std::string serverName, std::string serverURL, ServerAuthConfig config,
                   ServerAuthOptions options = {});

  // "" before a client-credentials server has said how to get its token: the
  // first request goes without, and its refusal starts the discovery.
  Result<std::string> Authorization(const DoneSignal* cancel) override;
  Result<bool> Refused(const HttpResponse& reply, const DoneSignal* cancel) override;

 private:
  using Lock = std::unique_lock<std::mutex>;

  // Waits for another request's fetch to end; lock is held again on return.
  // True when one ended while waiting.
  Result<bool> awaitFetch(Lock& lock, const DoneSignal* cancel);
  // Runs fetch with the lock released, as the only fetch under way.
  Status fetching(Lock& lock, const std::function<Status()>& fetch);

  bool usable(const OAuthTokens& tokens) const;
  // Each fetch a refusal asks for counts; past the bound, every refusal is final.
  Status countAttempt();
  Status clientCredentials(const std::optional<BearerChallenge>& challenge, bool rediscover, const DoneSignal* cancel);
  Status refresh(const DoneSignal* cancel);
  // The store's authorization, when it holds tokens other than those held.
  Result<bool> reload();
  Status save();
  Result<bool> stepUp(const BearerChallenge& challenge, Lock& lock, const DoneSignal* cancel);
  void hold(OAuthTokens tokens);
  OAuthLimits limits(const DoneSignal* cancel) const;
  std::chrono::system_clock::time_point now() const;
  Result<TokenStore> store();

  const std::string name_;
  const std::string url_;
  const ServerAuthConfig config_;
  const ServerAuthOptions options_;
  HttpClient http_;

  std::mutex mu_;
  std::optional<DoneSignal> fetch_;  // closed when the fetch under way ends
  std::optional<OAuthServerInfo> info_;
  OAuthClient client_;
  std::optional<OAuthTokens> tokens_;
  std::chrono::system_clock::duration lifetime_{0};  // of tokens_, 0 when not known
  std::string neededScope_;                          // as the store keeps it
  std::string askedScope_;                           // the last scope a 403 asked for
  std::optional<Error> final_;                       // every later refusal fails with it
  int attempts_ = 0;
};

}  // namespace tev
