// What gives a remote server's requests their Authorization header, and hears
// when the server refuses it. The remote transports ask it; an OAuth client
// per server answers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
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

// Whether the transports tell an Authorizer of reply: a 401, or a 403 whose
// challenge says insufficient_scope (any other 403 is the server's last word).
inline bool RefusesAuthorization(const HttpResponse& reply) {
  if (reply.status == 401) return true;
  const std::string* challenge = reply.Header("www-authenticate");
  return reply.status == 403 && challenge && ContainsFoldASCII(*challenge, "insufficient_scope");
}

// headers with the Authorization value of authorizer in place of any
// configured one (none while it gives ""); a null authorizer leaves them as
// they are.
inline Status Authorize(Authorizer* authorizer, std::vector<std::pair<std::string, std::string>>& headers,
                        const DoneSignal* cancel) {
  if (!authorizer) return OK();
  auto value = authorizer->Authorization(cancel);
  if (!value) return value.error();
  std::erase_if(headers, [](const auto& h) { return EqualFoldASCII(h.first, "Authorization"); });
  if (!value->empty()) headers.emplace_back("Authorization", std::move(*value));
  return OK();
}

}  // namespace tev
