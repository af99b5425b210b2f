#include "net/url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <optional>
#include <utility>

namespace tev {
namespace {

struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

}  // namespace

namespace {

std::string getPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return std::string();
  std::string s(v);
  curl_free(v);
  return s;
}

bool hasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

Result<URLParts> ParseURL(const std::string& url) {
  if (hasControl(url)) return Error("parse \"" + url + "\": invalid control character in URL");
  CurlURL u(curl_url());
  if (!u) return Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error("parse \"" + url + "\": " + curl_url_strerror(rc));
  URLParts p;
  p.scheme = getPart(u.get(), CURLUPART_SCHEME);
  p.user = getPart(u.get(), CURLUPART_USER);
  p.password = getPart(u.get(), CURLUPART_PASSWORD);
  p.host = getPart(u.get(), CURLUPART_HOST);
  p.port = getPart(u.get(), CURLUPART_PORT);
  p.path = getPart(u.get(), CURLUPART_PATH);
  p.query = getPart(u.get(), CURLUPART_QUERY);
  p.fragment = getPart(u.get(), CURLUPART_FRAGMENT);
  return p;
}

Result<URLParts> ParseURLReference(const std::string& ref) {
  if (hasControl(ref)) return Error("parse \"" + ref + "\": invalid control character in URL");
  for (size_t i = 0; i < ref.size(); i++) {
    if (ref[i] != '%') continue;
    if (i + 2 >= ref.size() || !std::isxdigit(static_cast<unsigned char>(ref[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(ref[i + 2])))
      return Error("parse \"" + ref + "\": invalid URL escape \"" + ref.substr(i, 3) + "\"");
  }
  URLParts p;
  std::string rest = ref;
  size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    p.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    p.query = rest.substr(q + 1);
    rest.resize(q);
  }
  p.path = rest;
  return p;
}

Result<std::string> ReplacePathAndQuery(const std::string& base, const URLParts& ref) {
  if (hasControl(base)) return Error("parse \"" + base + "\": invalid control character in URL");
  CurlURL u(curl_url());
  if (!u) return Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error("parse \"" + base + "\": " + curl_url_strerror(rc));
  curl_url_set(u.get(), CURLUPART_PATH, ref.path.empty() ? "/" : ref.path.c_str(), 0);
  curl_url_set(u.get(), CURLUPART_QUERY, ref.query.empty() ? nullptr : ref.query.c_str(), 0);
  std::string out = getPart(u.get(), CURLUPART_URL);
  if (out.empty()) return Error("cannot write URL for \"" + base + "\"");
  return out;
}

Result<std::string> ResolveURL(const std::string& base, const std::string& ref) {
  if (hasControl(base) || hasControl(ref)) return Error("invalid control character in URL");
  CurlURL u(curl_url());
  if (!u) return Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(std::string("parse base URL: ") + curl_url_strerror(rc));
  rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(std::string("parse URL reference: ") + curl_url_strerror(rc));
  std::string out = getPart(u.get(), CURLUPART_URL);
  if (out.empty()) return Error("cannot write resolved URL");
  return out;
}

Result<std::string> URLOrigin(const std::string& url) {
  CurlURL u(curl_url());
  if (!u) return Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error("parse \"" + url + "\": " + curl_url_strerror(rc));
  std::string scheme = getPart(u.get(), CURLUPART_SCHEME);
  std::string host = getPart(u.get(), CURLUPART_HOST);
  std::string port = getPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string origin = scheme + "://" + host;
  if (!port.empty()) origin += ":" + port;
  return origin;
}

namespace {

// Where the user information ("user:password") of url starts, and its size
// without the "@"; nullopt when there is none.
std::optional<std::pair<size_t, size_t>> userInfoSpan(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start || (end != std::string::npos && at > end)) return std::nullopt;
  return std::make_pair(start, at - start);
}

}  // namespace

std::string WithoutUserInfo(const std::string& url) {
  std::string shown = url;
  if (auto span = userInfoSpan(url)) shown.erase(span->first, span->second + 1);
  return shown;
}

std::vector<std::string> URLCredentials(const std::string& url) {
  std::vector<std::string> out;
  auto span = userInfoSpan(url);
  if (!span || span->second == 0) return out;
  std::string info = url.substr(span->first, span->second);
  size_t colon = info.find(':');
  // A user alone is mostly a token; beside a password it is only a name.
  std::string secret = colon == std::string::npos ? info : info.substr(colon + 1);
  out.push_back(info);
  if (!secret.empty() && secret != info) out.push_back(secret);
  // The same decoded, as a message might quote it.
  if (auto parts = ParseURL(url)) {
    std::string decoded = colon == std::string::npos ? parts->user : parts->password;
    char* plain = curl_easy_unescape(nullptr, decoded.c_str(), static_cast<int>(decoded.size()), nullptr);
    if (plain) {
      std::string text(plain);
      curl_free(plain);
      if (!text.empty() && text != secret) out.push_back(std::move(text));
    }
  }
  return out;
}

}  // namespace tev
