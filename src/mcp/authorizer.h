// What gives a remote server's requests their Authorization header, and hears
// when the server refuses it. The remote transports ask it; an OAuth client
// per server answers.
#pragma once

#include <string>

#include "base/result.h"
#include "base/sync.h"
#include "net/http.h"

namespace tev {

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // The header's value for the next request ("Bearer ..."), after getting or
  // refreshing a token when the one held has expired or is about to.
  virtual Result<std::string> Authorization(const DoneSignal* cancel) = 0;
  // The server refused the value (a 401, or a 403 whose challenge says
  // insufficient_scope): true when a new value is ready and the request may be
  // sent once more; an error when the server cannot be authorized without a
  // person (its message says what to run).
  virtual Result<bool> Refused(const HttpResponse& reply, const DoneSignal* cancel) = 0;
};

}  // namespace tev
