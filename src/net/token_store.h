// Where the tokens of each remote server's authorization are kept between
// runs: one file per server in the state directory, readable by the agent's
// user alone, replaced whole on every change.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "net/oauth.h"

namespace tev {

// Everything the agent needs to use and refresh a server's tokens without a
// person: what discovery found, the client (registered or configured), the
// tokens, and a scope a server asked for that the tokens lack.
struct StoredAuthorization {
  OAuthServerInfo info;
  OAuthClient client;
  OAuthTokens tokens;
  std::string neededScope;  // from a 403 insufficient_scope; the next authorization asks for it
};

// $STATE_DIRECTORY (its first entry) under the unit, else
// $XDG_STATE_HOME/tev-agent, else $HOME/.local/state/tev-agent.
Result<std::string> StateDirectory();

class TokenStore {
 public:
  explicit TokenStore(std::string directory);

  // The authorization kept for server with this issuer; with an empty issuer,
  // the one last saved for server. None when there is none.
  Result<std::optional<StoredAuthorization>> Load(const std::string& server, const std::string& issuer = "") const;
  // Creates the directory (0700) when missing; the file is written with mode
  // 0600 beside its final name, then renamed over it.
  Status Save(const std::string& server, const StoredAuthorization& authorization) const;

  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
};

}  // namespace tev
