// Signed JSON Web Tokens for a client that proves itself with a private key
// (private_key_jwt), signed with OpenSSL.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tev {

// A client assertion (RFC 7523): iss and sub the client id, aud the audience
// (the token endpoint), a random jti, iat now and exp five minutes later;
// RS256 for an RSA key, ES256 for an EC P-256 key, an error for any other key
// or a PEM that does not parse (never quoting the key).
Result<std::string> SignClientAssertion(std::string_view privateKeyPEM, const std::string& clientID,
                                        const std::string& audience, std::chrono::system_clock::time_point now);

}  // namespace tev
