// URLs as libcurl reads them: their parts, resolution against a base, the
// origin, and a form without the user information for messages.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tev {

struct URLParts {
  std::string scheme, user, password, host, port, path, query, fragment;
};

// Parses an absolute URL.
Result<URLParts> ParseURL(const std::string& url);

// A reference such as "/message?sessionId=1": path, query and fragment only.
Result<URLParts> ParseURLReference(const std::string& ref);

// base with its path and query replaced by those of ref; scheme, user
// information, host, port and fragment of base stay.
Result<std::string> ReplacePathAndQuery(const std::string& base, const URLParts& ref);

// ref (absolute, or relative such as "/mcp/" or "next") resolved against base.
Result<std::string> ResolveURL(const std::string& base, const std::string& ref);

// "scheme://host:port", with the scheme's default port filled in.
Result<std::string> URLOrigin(const std::string& url);

// url with any user information ("user:password@") left out, for messages.
std::string WithoutUserInfo(const std::string& url);

// What of url's user information is a credential, for the log's secret list:
// the user information whole, its password (or a user without one, mostly a
// token), and that percent-decoded; empty when url has none.
std::vector<std::string> URLCredentials(const std::string& url);

}  // namespace tev
