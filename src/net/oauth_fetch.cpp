/*
 * Runs one HTTP request under the flow's limits and gathers the body itself as it streams in, so
 * that an oversized reply is refused without being held.
 */
#include "net/oauth_fetch.h"

namespace tev {

Result<HttpResponse> BoundedOAuthExchange(HttpClient& http, HttpRequest req, const OAuthLimits& limits) {
  req.timeout = limits.requestTimeout;
  req.connectTimeout = limits.requestTimeout;
  std::string body;
  size_t seen = 0;  // when over the limit: how much had come
  HttpStreamHandler stream;
  stream.onData = [&](std::string_view chunk) {
    // Checked before the append, so body never grows past the limit; a reply of exactly
    // kMaxOAuthDocumentBytes still passes.
    if (body.size() + chunk.size() > kMaxOAuthDocumentBytes) {
      seen = body.size() + chunk.size();
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto resp = http.Do(req, limits.cancel, &stream);
  if (!resp) return resp.error();
  if (seen > 0)
    return Error(ErrorKind::kProtocol, "reply of at least " + std::to_string(seen) + " bytes exceeds the limit of " +
                                           std::to_string(kMaxOAuthDocumentBytes) + " bytes" +
                                           ReplyDetails(*resp, req.url));
  resp->body = std::move(body);
  return resp;
}

}  // namespace tev
