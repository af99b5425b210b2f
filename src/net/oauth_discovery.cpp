// Reading bearer challenges and finding a server's authorization server.
#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/json.h"
#include "net/oauth.h"
#include "net/oauth_fetch.h"
#include "net/url.h"

namespace tev {
namespace {

// ---- WWW-Authenticate ----

bool isTChar(char c) {
  // Plain ranges rather than isalnum, whose answer depends on the locale and which must not be
  // given a negative char.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The equals sign is left out because a token68 may have it only at its end, where readParams
// skips it separately.
bool isToken68Char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~+/").find(c) != std::string_view::npos;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

struct Challenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;
};

// Reads the header with one cursor, i_, that moves forward except when readParams steps back to a
// mark. A comma separates both parameters and whole challenges, so what follows a comma is known
// only once the reader sees whether an equals sign comes after the next token. The header text
// must outlive the reader.
class ChallengeReader {
 public:
  explicit ChallengeReader(std::string_view s) : s_(s) {}

  // The challenges up to the first malformed one.
  std::vector<Challenge> ReadAll() {
    std::vector<Challenge> out;
    while (true) {
      skipSeparators();
      if (i_ >= s_.size()) break;
      Challenge c;
      c.scheme = token();
      // A malformed challenge is dropped whole, even the parameters already read from it, and
      // nothing after it is read; the challenges before it are kept.
      if (c.scheme.empty() || !readParams(c)) break;
      out.push_back(std::move(c));
    }
    return out;
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) i_++;
  }
  // Whether a comma was among what it skipped.
  bool skipSeparators() {
    bool comma = false;
    for (; i_ < s_.size() && (isSpace(s_[i_]) || s_[i_] == ','); i_++) comma |= s_[i_] == ',';
    return comma;
  }
  std::string token() {
    size_t start = i_;
    while (i_ < s_.size() && isTChar(s_[i_])) i_++;
    return std::string(s_.substr(start, i_ - start));
  }

  // Params (or a token68) until the next challenge's scheme or the end; false
  // when the text breaks the grammar.
  bool readParams(Challenge& c) {
    bool first = true;
    while (true) {
      // The place to return to if the next token turns out to be a scheme. In `Basic realm="a",
      // Bearer scope="b"`, the token Bearer is followed by s and not by an equals sign, so the
      // cursor goes back to the comma and ReadAll reads Bearer again as a new scheme.
      size_t mark = i_;
      bool comma = skipSeparators();
      if (i_ >= s_.size()) return true;
      // A comma here means the scheme stood alone, as in `Negotiate, Bearer scope="b"`, so what
      // follows cannot be its token68.
      if (first && !comma) {
        // A token68 ("Basic dXNlcg==") right after the scheme.
        size_t j = i_;
        while (j < s_.size() && isToken68Char(s_[j])) j++;
        size_t end = j;
        while (end < s_.size() && s_[end] == '=') end++;
        size_t k = end;
        while (k < s_.size() && isSpace(s_[k])) k++;
        // A token68 must be followed by a comma or the end. For `realm="a"` the scan stops at the
        // quote after the equals sign, so the text is read as a parameter instead. The token68
        // itself is skipped and not stored.
        if (j > i_ && (k >= s_.size() || s_[k] == ',')) {
          i_ = end;
          first = false;
          continue;
        }
      }
      std::string name = token();
      if (name.empty()) return false;
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != '=') {
        // A lone token begins the next challenge.
        i_ = mark;
        return true;
      }
      i_++;
      skipSpace();
      std::string value;
      if (i_ < s_.size() && s_[i_] == '"') {
        i_++;
        bool closed = false;
        while (i_ < s_.size()) {
          char ch = s_[i_++];
          // A backslash takes the next character literally, so `"a\"b"` yields a"b and the inner
          // quote does not end the value. A backslash as the very last character is kept as it is,
          // but the string is then unclosed and refused.
          if (ch == '\\' && i_ < s_.size()) {
            value += s_[i_++];
          } else if (ch == '"') {
            closed = true;
            break;
          } else {
            value += ch;
          }
        }
        if (!closed) return false;
      } else {
        // Servers write URLs unquoted too, which a strict token would refuse.
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] != ',' && !isSpace(s_[i_])) i_++;
        value = std::string(s_.substr(start, i_ - start));
      }
      c.params.emplace_back(std::move(name), std::move(value));
      first = false;
      skipSpace();
      // Parameters need a comma between them: `a=b c=d` is refused here when the cursor reaches c.
      if (i_ < s_.size() && s_[i_] != ',') return false;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// ---- URLs ----

struct Canonical {
  std::string origin;  // scheme://host[:port], the default port left out
  std::string path;    // "" for the root
  std::string query;
  std::string Full() const { return origin + path + (query.empty() ? "" : "?" + query); }
};

// Brings a URL to a form that can be compared as text: scheme and host in lower case, the scheme's
// default port dropped. An https URL with port 443 and the same one without a port get the same
// origin. Path and query keep their case.
Result<Canonical> canonical(const std::string& url) {
  auto parts = ParseURL(url);
  if (!parts) return parts.error();
  Canonical c;
  std::string scheme = parts->scheme, host = parts->host;
  for (auto& ch : scheme) ch = LowerASCII(ch);
  for (auto& ch : host) ch = LowerASCII(ch);
  c.origin = scheme + "://" + host;
  bool defaultPort = (scheme == "http" && parts->port == "80") || (scheme == "https" && parts->port == "443");
  if (!parts->port.empty() && !defaultPort) c.origin += ":" + parts->port;
  // With the root as an empty path, a URL with a final slash and one without compare equal, and
  // paths can be appended to the origin without a double slash.
  c.path = parts->path == "/" ? "" : parts->path;
  c.query = parts->query;
  return c;
}

// Whether the protected resource `resource` names the server at `server`:
// the same origin, and the server's path at or under the resource's.
bool covers(const Canonical& resource, const Canonical& server) {
  if (resource.origin != server.origin) return false;
  // A resource that has a query matches only the same query; one without a query accepts whatever
  // the server URL has.
  if (!resource.query.empty() && resource.query != server.query) return false;
  std::string rp = resource.path;
  while (!rp.empty() && rp.back() == '/') rp.pop_back();
  std::string sp = server.path;
  while (!sp.empty() && sp.back() == '/') sp.pop_back();
  // The slash test keeps the match to whole path segments: /mcp covers /mcp and /mcp/a but not
  // /mcpx. A resource at the root has an empty path here and so covers every path of its origin.
  return sp == rp || (sp.size() > rp.size() && sp.compare(0, rp.size(), rp) == 0 && sp[rp.size()] == '/');
}

// ---- documents ----

struct Document {
  bool found = false;
  json value;
  std::string why;  // when not found: what the URL answered
};

// A metadata document at url; a refusal or a body that is no JSON object is
// "not found", so the caller tries its next URL.
Result<Document> fetchDocument(HttpClient& http, const std::string& url, const OAuthLimits& limits) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  auto resp = BoundedOAuthExchange(http, std::move(req), limits);
  // Two kinds of failure leave this function differently. An exchange that fails is an error and
  // ends discovery; an answer that is merely unusable comes back as a Document with found false,
  // and the caller goes on to its next URL.
  if (!resp) return resp.error();
  Document d;
  // A redirect falls under this too: a 302 counts as not found.
  if (resp->status < 200 || resp->status >= 300) {
    d.why = "HTTP status " + std::to_string(resp->status);
    return d;
  }
  auto parsed = ParseJSON(resp->body);
  if (!parsed || !parsed->is_object()) {
    d.why = "not a JSON object";
    return d;
  }
  d.found = true;
  d.value = std::move(*parsed);
  return d;
}

void addUnique(std::vector<std::string>& urls, std::string url) {
  // Keeps the order of preference and makes sure a challenge that names a well-known URL does not
  // cause the same request twice.
  if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
}

std::string joinTried(const std::vector<std::pair<std::string, std::string>>& tried) {
  std::string out;
  for (const auto& [url, why] : tried) out += (out.empty() ? "" : ", ") + WithoutUserInfo(url) + ": " + why;
  return out;
}

// The protected-resource metadata, or none when no candidate URL has it.
Result<std::optional<ProtectedResourceMetadata>> discoverResource(HttpClient& http, const std::string& serverURL,
                                                                  const Canonical& server,
                                                                  const std::optional<BearerChallenge>& challenge,
                                                                  const OAuthLimits& limits) {
  std::vector<std::string> urls;
  if (challenge && !challenge->resourceMetadata.empty()) {
    // The challenge may give a relative reference, which is resolved against the server's URL. One
    // that cannot be resolved ends discovery; the well-known URLs are not tried in its place.
    auto u = ResolveURL(serverURL, challenge->resourceMetadata);
    if (!u) return u.error().Wrap("resource_metadata of the challenge");
    addUnique(urls, *u);
  }
  // The well-known part goes between origin and path: a server at /mcp is looked up at
  // /.well-known/oauth-protected-resource/mcp. For a server at the root this would be the same URL
  // as the next one.
  if (!server.path.empty()) addUnique(urls, server.origin + "/.well-known/oauth-protected-resource" + server.path);
  addUnique(urls, server.origin + "/.well-known/oauth-protected-resource");

  for (const auto& url : urls) {
    auto doc = fetchDocument(http, url, limits);
    if (!doc) return doc.error().Wrap("protected resource metadata");
    // Only a missing document leads to the next URL. The first one found is decisive, and if its
    // contents are refused below, the remaining URLs are not asked.
    if (!doc->found) continue;
    ProtectedResourceMetadata prm;
    prm.resource = StringMember(doc->value, "resource");
    prm.authorizationServers = StringsMember(doc->value, "authorization_servers");
    prm.scopesSupported = StringsMember(doc->value, "scopes_supported");
    std::string where = " (URL " + WithoutUserInfo(url) + ")";
    // A document without a resource is accepted; DiscoverOAuthServer then uses the server's own
    // URL as the resource parameter.
    if (!prm.resource.empty()) {
      auto rc = canonical(prm.resource);
      if (!rc || !covers(*rc, server))
        return Error(ErrorKind::kProtocol, "protected resource metadata names resource \"" + prm.resource +
                                               "\", which is not the server " + WithoutUserInfo(server.Full()) +
                                               where);
    }
    if (prm.authorizationServers.empty())
      return Error(ErrorKind::kProtocol, "protected resource metadata names no authorization server" + where);
    return std::optional<ProtectedResourceMetadata>(std::move(prm));
  }
  // Finding nothing is not an error: the empty optional tells DiscoverOAuthServer to treat the
  // server's origin as the authorization server.
  return std::optional<ProtectedResourceMetadata>();
}

// Whether the issuer a document names may stand for the one asked for. Some
// servers of one origin answer for a tenant path with the origin's issuer, so
// a parent path on the same origin is taken too; another origin never is.
bool issuerMatches(const std::string& named, const std::string& asked) {
  auto n = canonical(named);
  auto a = canonical(asked);
  // A named issuer with a query is refused outright. Otherwise the direction of covers matters:
  // asked for /tenant, a document naming the origin's root is accepted, while asked for the root,
  // one naming /tenant is not.
  if (!n || !a || !n->query.empty()) return false;
  return covers(*n, *a);
}

// The authorization server's metadata for issuer, or not found.
Result<std::optional<AuthServerMetadata>> discoverServer(HttpClient& http, const std::string& issuer,
                                                         std::vector<std::pair<std::string, std::string>>& tried,
                                                         const OAuthLimits& limits) {
  auto c = canonical(issuer);
  if (!c) return c.error().Wrap("authorization server");
  std::string path = c->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::vector<std::string> urls;
  // With a path such as /t, the first two URLs put the well-known part before /t and the third
  // puts it after, because servers differ in where they serve OpenID Connect metadata. Trailing
  // slashes were removed above so that /t/ leads to the same URLs.
  if (!path.empty()) {
    urls = {c->origin + "/.well-known/oauth-authorization-server" + path,
            c->origin + "/.well-known/openid-configuration" + path,
            c->origin + path + "/.well-known/openid-configuration"};
  } else {
    urls = {c->origin + "/.well-known/oauth-authorization-server", c->origin + "/.well-known/openid-configuration"};
  }
  for (const auto& url : urls) {
    auto doc = fetchDocument(http, url, limits);
    if (!doc) return doc.error().Wrap("authorization server metadata");
    if (!doc->found) {
      // Kept for the caller's message if no URL has a document; an exchange that fails has already
      // returned above.
      tried.emplace_back(url, doc->why);
      continue;
    }
    const json& v = doc->value;
    AuthServerMetadata m;
    m.issuer = StringMember(v, "issuer");
    std::string where = " (URL " + WithoutUserInfo(url) + ")";
    // Checked before the endpoints are read, so those of a document for another issuer are never
    // used. A mismatch ends discovery instead of moving on to the next URL.
    if (!issuerMatches(m.issuer, issuer))
      return Error(ErrorKind::kProtocol,
                   "authorization server metadata names issuer \"" + m.issuer + "\", not \"" + issuer + "\"" + where);
    m.authorizationEndpoint = StringMember(v, "authorization_endpoint");
    m.tokenEndpoint = StringMember(v, "token_endpoint");
    m.registrationEndpoint = StringMember(v, "registration_endpoint");
    m.scopesSupported = StringsMember(v, "scopes_supported");
    m.tokenEndpointAuthMethods = StringsMember(v, "token_endpoint_auth_methods_supported");
    m.codeChallengeMethods = StringsMember(v, "code_challenge_methods_supported");
    auto cimd = v.find("client_id_metadata_document_supported");
    // Anything but a JSON boolean counts as false, even the string "true".
    m.clientIDMetadataDocumentSupported = cimd != v.end() && cimd->is_boolean() && cimd->get<bool>();
    // The token endpoint is the one endpoint insisted on here; the others may stay empty, so
    // callers must check them before use.
    if (m.tokenEndpoint.empty())
      return Error(ErrorKind::kProtocol, "authorization server metadata has no token_endpoint" + where);
    return std::optional<AuthServerMetadata>(std::move(m));
  }
  return std::optional<AuthServerMetadata>();
}

}  // namespace

std::optional<BearerChallenge> ParseBearerChallenge(std::string_view header) {
  // The first Bearer challenge wins and later ones are ignored. Within it, unknown parameters are
  // skipped, and of a repeated parameter the last value stays.
  for (const auto& c : ChallengeReader(header).ReadAll()) {
    if (!EqualFoldASCII(c.scheme, "Bearer")) continue;
    BearerChallenge b;
    for (const auto& [name, value] : c.params) {
      if (EqualFoldASCII(name, "resource_metadata")) b.resourceMetadata = value;
      else if (EqualFoldASCII(name, "scope")) b.scope = value;
      else if (EqualFoldASCII(name, "error")) b.error = value;
    }
    return b;
  }
  return std::nullopt;
}

Result<OAuthServerInfo> DiscoverOAuthServer(HttpClient& http, const std::string& serverURL,
                                            const std::optional<BearerChallenge>& challenge,
                                            const OAuthLimits& limits) {
  auto server = canonical(serverURL);
  if (!server) return server.error().Wrap("MCP server URL");
  OAuthServerInfo info;
  auto prm = discoverResource(http, serverURL, *server, challenge, limits);
  if (!prm) return prm.error();
  info.resource = std::move(*prm);

  std::vector<std::pair<std::string, std::string>> tried;
  if (info.resource) {
    // The list has at least one entry, because discoverResource refuses metadata that names no
    // authorization server. Only the first is tried, even if the list has more.
    const std::string& issuer = info.resource->authorizationServers.front();
    auto as = discoverServer(http, issuer, tried, limits);
    if (!as) return as.error();
    // A resource that names its authorization server gets no default endpoints: without that
    // server's metadata, discovery fails with the list of URLs tried.
    if (!*as)
      return Error(ErrorKind::kProtocol,
                   "no metadata for authorization server " + WithoutUserInfo(issuer) + " (" + joinTried(tried) + ")");
    info.server = std::move(**as);
  } else {
    // Servers of the 2025-03-26 rules are their own authorization server.
    auto as = discoverServer(http, server->origin, tried, limits);
    if (!as) return as.error();
    if (*as) {
      info.server = std::move(**as);
    } else {
      // The defaults hang off the origin, not the server's path: a server at /mcp gets /authorize,
      // not /mcp/authorize.
      info.server.issuer = server->origin;
      info.server.authorizationEndpoint = server->origin + "/authorize";
      info.server.tokenEndpoint = server->origin + "/token";
      info.server.registrationEndpoint = server->origin + "/register";
      info.server.defaultEndpoints = true;
    }
  }

  // The resource goes out exactly as its metadata spells it, not in canonical form; without one,
  // the server's canonical URL with path and query stands in.
  info.resourceParameter =
      info.resource && !info.resource->resource.empty() ? info.resource->resource : server->Full();
  // The challenge's scope replaces the resource's list and is not merged with it. Without a
  // challenge scope, "read" and "write" are joined to "read write". Scopes from the authorization
  // server's own metadata are not used, so a server without resource metadata leaves the scope
  // empty.
  if (challenge && !challenge->scope.empty()) {
    info.scope = challenge->scope;
  } else if (info.resource) {
    for (const auto& s : info.resource->scopesSupported) info.scope += (info.scope.empty() ? "" : " ") + s;
  }
  return info;
}

}  // namespace tev
