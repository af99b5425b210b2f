// The small encodings an OAuth client writes: percent-encoded form fields and
// query parameters, base64 for HTTP Basic, base64url for PKCE and signed
// tokens, and random bytes from the system's strong source.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tev {

// Every byte but the unreserved ones (ALPHA, DIGIT, "-", ".", "_", "~") as %XX:
// right both in a query and in an application/x-www-form-urlencoded body.
std::string PercentEncode(std::string_view text);
// Every byte for which keep is false as %XX.
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char));

// "a=1&b=2" from name/value pairs, each side percent-encoded.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

std::string Base64(std::string_view bytes);
// Base64 with the URL-safe alphabet and no padding.
std::string Base64URL(std::string_view bytes);

// n bytes from OpenSSL's generator, seeded by the kernel.
Result<std::string> RandomBytes(size_t n);

// SHA-256 of data, 32 raw bytes.
std::string SHA256Digest(std::string_view data);

}  // namespace tev
