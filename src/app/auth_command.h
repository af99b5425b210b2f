// `tev-agent auth NAME`: a person authorizes one remote server of the server
// file once, in a browser; the agent then keeps and refreshes its tokens alone.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace tev {

// The whole command, from start to the stored tokens.
inline constexpr std::chrono::minutes kAuthorizationWait{10};

struct AuthCommandOptions {
  std::string serverFile;      // MCP_CONFIG_PATH
  std::string stateDirectory;  // the tokens go to its oauth/
  int input = 0;               // a pasted redirect address comes from here; -1: none
  std::FILE* out = stdout;     // the authorization URL, then the line of success
  std::FILE* err = stderr;     // guidance and the reason of a failure
  std::chrono::milliseconds wait = kAuthorizationWait;
  std::chrono::milliseconds requestTimeout{30000};  // each request of the flow
};

// Runs the authorization-code flow for server; the exit status: 0 when the
// tokens are stored, 1 when anything failed (the reason is on err).
int RunAuthorization(const std::string& server, const AuthCommandOptions& options);

// The command as main runs it: the options from the environment (and .env).
int RunAuthCommand(const std::string& server);

}  // namespace tev
