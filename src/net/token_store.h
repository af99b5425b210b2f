// Where the tokens of each remote server's authorization are kept between
// runs: one file per server in the state directory, readable by the agent's
// user alone, replaced whole on every change.
#pragma once

#include <cstddef>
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

// A server's token file is at most this large, on reading and on writing.
inline constexpr size_t kMaxTokenFileBytes = 1 << 20;
// The longest token file name; a server name encodes to up to three bytes a byte.
inline constexpr size_t kMaxTokenFileNameBytes = 255;

class TokenStore {
 public:
  // directory: the state directory; the files lie in its oauth/.
  explicit TokenStore(std::string directory);

  // The authorization kept for server with this issuer; with an empty issuer,
  // the one last saved for server. None when there is none.
  Result<std::optional<StoredAuthorization>> Load(const std::string& server, const std::string& issuer = "") const;
  // Creates the directory (0700) when missing; the file is written with mode
  // 0600 beside its final name, then renamed over it.
  Status Save(const std::string& server, const StoredAuthorization& authorization) const;

  const std::string& directory() const { return directory_; }
  // directory/oauth/NAME.json, NAME the server's name with every byte outside
  // [A-Za-z0-9_-] percent-encoded, so that no name leads out of the directory.
  Result<std::string> PathOf(const std::string& server) const;

 private:
  std::string directory_;
};

}  // namespace tev
