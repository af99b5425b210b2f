// Where the browser comes back at the end of a person's authorization: a
// listener on the loopback interface at /callback, or the address the person
// pastes on standard input when the browser runs on another machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tev {

// A pasted line is at most this long.
inline constexpr size_t kMaxPastedURLBytes = 8192;

// The parameters of the redirect; error set when the person or the server refused.
struct AuthorizationRedirect {
  std::string code;
  std::string state;
  std::string error;
  std::string errorDescription;
};

// The query parameters of a redirect address (absolute, with a query).
Result<AuthorizationRedirect> ParseAuthorizationRedirect(std::string_view url);

class RedirectCatcher {
 public:
  // Listens on 127.0.0.1:port (0: any free port) and reads lines from input
  // (-1: none). Only a redirect carrying state counts; others are answered,
  // noted on notes and ignored.
  static Result<std::unique_ptr<RedirectCatcher>> Start(int port, std::string state, int input, std::FILE* notes);
  ~RedirectCatcher();
  RedirectCatcher(const RedirectCatcher&) = delete;
  RedirectCatcher& operator=(const RedirectCatcher&) = delete;

  // "http://127.0.0.1:PORT/callback".
  const std::string& RedirectURI() const;
  // The first redirect that counts, or a time-out error after wait; an error
  // too when a pasted line exceeds kMaxPastedURLBytes.
  Result<AuthorizationRedirect> Wait(std::chrono::milliseconds wait);

  struct Impl;
  explicit RedirectCatcher(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tev
