// The login: the platform's GraphQL mutation that exchanges the user's e-mail
// address and password for the bearer token of every later request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"

namespace tev {

struct LoginOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds connectTimeout{0};
  const DoneSignal* cancel = nullptr;  // aborts the exchange (reconnection at shutdown)
};

// The GraphQL endpoint for a base URL: one trailing "/" dropped, "/query" appended
// unless it is there already.
std::string loginEndpoint(const std::string& baseURL);
// The request body of the login mutation.
std::string loginBody(const std::string& email, const std::string& password);
// Exchanges the user's e-mail address and password for a bearer token, which
// from then on is redacted from the log in place of the token of the login before.
Result<std::string> login(const std::string& baseURL, const std::string& username, const std::string& password,
                          const LoginOptions& options = {});
// The token in the login reply's body, or why there is none ("failed to parse
// response: %w", "login failed: %s", "no token received").
Result<std::string> loginToken(std::string_view body);

}  // namespace tev
