// The external-server file: the common "mcpServers" JSON format of desktop MCP
// clients, naming each server's command, arguments and extra environment, or a
// remote server's URL, transport and headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tev {

// A remote entry's "auth": how the agent gets the server's bearer tokens.
// Every string is expanded (${NAME}) at load; the secret and the key never go
// into a log or an error.
struct ServerAuthConfig {
  std::string Type;  // "client_credentials" or "oauth"
  std::string ClientID;
  std::string ClientSecret;
  std::string Scope;
  // "client_secret_basic", "client_secret_post" or "private_key_jwt"; empty:
  // private_key_jwt with a key file, else as the server's metadata allows.
  std::string TokenEndpointAuthMethod;
  std::string PrivateKeyFile;
  std::string PrivateKeyPEM;  // the file's contents, read at load
};

// The bound on "privateKeyFile": a PEM key of any usual size is far smaller.
inline constexpr size_t kMaxPrivateKeyFileBytes = 64 * 1024;

struct MCPServerConfig {
  std::string Command;
  std::vector<std::string> Args;
  // Set for the child on top of what it inherits; ${NAME} is already replaced
  // by the environment's value, as in Headers.
  std::map<std::string, std::string> Env;
  // The child inherits the agent's whole environment, not only the variables
  // it gets by default; the agent's secrets stay withheld all the same.
  bool InheritEnv = false;
  // The variables that header and "auth" values anywhere in the file take
  // (${NAME}): secrets like the headers themselves, so no child inherits them.
  std::vector<std::string> SecretVariables;

  // A remote server (an entry with "url" and no "command").
  std::string URL;
  std::string Type;  // "http" (Streamable HTTP), "sse" (HTTP+SSE), or "" to try both
  // Sent with every request to the server; ${NAME} is already replaced by the
  // environment's value. Values are secrets: they never go into a log or an error.
  std::map<std::string, std::string> Headers;
  // "timeout": the seconds each request waits for its answer (TEV_MCP_TIMEOUT's
  // for this server), when given.
  std::optional<std::chrono::nanoseconds> Timeout;
  // "auth": set when the server's tokens come from an OAuth flow.
  std::optional<ServerAuthConfig> Auth;
  // "restart": false leaves a server that exits or goes away down for good.
  bool Restart = true;
  // Why the entry cannot be used, found at load time and reported when the
  // server is added, so that one bad entry does not stop the others.
  std::optional<Error> Invalid;

  bool IsRemote() const { return !URL.empty(); }
};

struct MCPConfig {
  // In file order; a later duplicate name replaces the earlier entry's settings.
  std::vector<std::pair<std::string, MCPServerConfig>> MCPServers;
  // What a person should hear about a file that loads but starts nothing as
  // meant (a missing file, a layout that is not ours); the caller logs them.
  std::vector<std::string> Warnings;
};

Result<MCPConfig> LoadMCPConfig(const std::string& path);

// A server's "timeout" member: more than 0 seconds, at most this many.
inline constexpr double kMaxServerTimeoutSeconds = 24 * 60 * 60;

// One header value after its variables are replaced; servers refuse much less.
inline constexpr size_t kMaxHeaderValueBytes = 64 * 1024;

// value with each ${NAME} replaced by that environment variable's value; an
// error naming the first variable that is not set, or "value exceeds %d bytes"
// when the result would be longer than limit.
Result<std::string> ExpandVariables(std::string_view value, size_t limit = kMaxHeaderValueBytes);

// The names of the variables ExpandVariables would replace in value, in order.
std::vector<std::string> VariablesIn(std::string_view value);

// What makes a parsed "auth" member unusable; expands its variables and reads
// its key file. The error never quotes a value.
std::optional<Error> CheckServerAuth(ServerAuthConfig& auth);

// Decodes the file's contents; the error is the decoder's, without context.
Result<MCPConfig> ParseMCPConfig(std::string_view text);

}  // namespace tev
