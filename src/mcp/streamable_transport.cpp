#include "mcp/streamable_transport.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/format.h"
#include "net/sse.h"
#include "net/url.h"

namespace tev {
namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Session ids are visible ASCII; anything else would end up in our header lines.
bool validSessionID(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool acceptedVersion(std::string_view v) {
  return std::any_of(std::begin(kAcceptedProtocolVersions), std::end(kAcceptedProtocolVersions),
                     [&](const char* a) { return v == a; });
}

std::string quoted(std::string_view text, size_t limit) {
  std::string out;
  AppendJSONString(out, text.substr(0, limit));
  return out;
}

}  // namespace

StreamableTransport::StreamableTransport(std::string serverName, std::string url,
                                         std::map<std::string, std::string> headers, StreamableOptions options)
    : serverName_(std::move(serverName)), url_(std::move(url)), headers_(std::move(headers)),
      options_(options),
      // Each response arrives within its own exchange, so this wait never runs long.
      rpc_({"client closed", "timeout waiting for response from " + serverName_}, options.requestTimeout,
           options.maxCallTime, Answers::kInSend) {
  auto origin = URLOrigin(url_);
  if (origin) origin_ = *origin;
}

StreamableTransport::~StreamableTransport() { (void)Close(); }

std::shared_ptr<MCPClient> NewStreamableClient(const std::string& serverName, const std::string& url,
                                               const std::map<std::string, std::string>& headers,
                                               StreamableOptions options) {
  return std::make_shared<MCPClient>(std::make_unique<StreamableTransport>(serverName, url, headers, options));
}

bool RefusedByOlderTransport(const Error& initializeError) {
  long status = initializeError.kind() == ErrorKind::kHTTPStatus ? initializeError.status() : 0;
  return status == 400 || status == 404 || status == 405;
}

std::string StreamableTransport::SessionID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessionID_;
}

std::string StreamableTransport::ProtocolVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return protocolVersion_;
}

std::vector<std::pair<std::string, std::string>> StreamableTransport::requestHeaders() const {
  std::vector<std::pair<std::string, std::string>> out(headers_.begin(), headers_.end());
  out.emplace_back("Content-Type", "application/json");
  out.emplace_back("Accept", "application/json, text/event-stream");
  std::lock_guard<std::mutex> lock(mu_);
  if (!sessionID_.empty()) out.emplace_back("Mcp-Session-Id", sessionID_);
  if (!protocolVersion_.empty()) out.emplace_back("MCP-Protocol-Version", protocolVersion_);
  return out;
}

void StreamableTransport::take(json message, bool& delivered) {
  std::optional<json> rest;
  switch (rpc_.RouteParsed(std::move(message), nullptr, &rest)) {
    case Correlator::Routed::kDelivered:
      delivered = true;
      break;
    case Correlator::Routed::kRequest:
      if (inbox()) inbox()->Request(std::move(*rest));
      break;
    case Correlator::Routed::kNotification:
      if (inbox() && rest && rest->is_object() && rest->contains("method")) {
        StreamNotification item;
        item.Message = std::move(*rest);
        inbox()->Take(std::move(item));
      }
      break;
    case Correlator::Routed::kUnmatched:
    case Correlator::Routed::kInvalid:
      break;
  }
}

Status StreamableTransport::post(const std::string& body, Expect expect, bool initialize,
                                 std::chrono::nanoseconds bound, const DoneSignal* stop) {
  if (rpc_.IsClosed()) return Error(ErrorKind::kCanceled, "client closed");
  std::string url = url_;
  for (int hop = 0;; hop++) {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = requestHeaders();
    bool withSession = std::any_of(req.headers.begin(), req.headers.end(),
                                   [](const auto& h) { return h.first == "Mcp-Session-Id"; });
    req.body = body;
    req.timeout = HttpMillis(bound);
    req.connectTimeout = HttpMillis(options_.connectTimeout);

    HttpResponse head;
    bool stream = false;
    bool delivered = false;
    bool overflow = false;
    std::string buffer;  // a JSON reply, or the start of an error reply
    size_t errorSize = 0;
    std::optional<std::string> dropped;  // why an event was dropped for its size
    SSEParser parser(
        [&](std::string_view event, std::string_view data) {
          if (event != "message") return;
          auto parsed = ParseJSON(data);
          parser.ReleaseData();
          if (parsed) take(std::move(*parsed), delivered);
        },
        options_.maxReplyBytes, options_.maxReplyBytes, [&](const std::string& what) { dropped = what; });
    // Servers may leave the event line out: the standard's default name is "message".
    parser.SetDefaultEvent("message");

    HttpStreamHandler handler;
    handler.onHead = [&](const HttpResponse& h) {
      head = h;
      if (h.status == 200) {
        stream = startsWithFold(h.contentType, "text/event-stream");
        return expect == Expect::kResponse;
      }
      return h.status >= 400;  // an error's body says why; nothing else is read
    };
    handler.onData = [&](std::string_view chunk) {
      if (head.status != 200) {
        errorSize += chunk.size();
        if (buffer.size() <= kMaxQuotedBytes) buffer.append(chunk.substr(0, kMaxQuotedBytes + 1 - buffer.size()));
        return errorSize <= kMaxBodyBytes;
      }
      if (stream) {
        parser.Feed(chunk);
        // The response is all this exchange is for: a server that keeps the
        // stream open afterwards must not hold the request.
        return !delivered;
      }
      if (buffer.size() + chunk.size() > options_.maxReplyBytes) {
        overflow = true;
        return false;
      }
      buffer.append(chunk);
      return true;
    };

    // A stop signal closes with the correlator as well.
    auto result = http_.Do(req, stop ? stop : &rpc_.Done(), &handler);
    if (!result) {
      if (rpc_.IsClosed()) return Error(ErrorKind::kCanceled, "client closed");
      Error failed = result.error().Wrap("request failed");
      if (failed.kind() == ErrorKind::kOther) return Error(ErrorKind::kTransport, failed.message());
      return failed;
    }
    long status = head.status;

    if (status == 200) {
      if (initialize) {
        const std::string* id = head.Header("mcp-session-id");
        if (id && !validSessionID(*id)) return Error(ErrorKind::kProtocol, "invalid session id from server");
        std::lock_guard<std::mutex> lock(mu_);
        sessionID_ = id ? *id : "";
      }
      if (expect == Expect::kAccepted) return OK();
      if (stream) {
        if (!delivered) parser.Finish();
        if (delivered) return OK();
        if (parser.Overflows() > 0)
          return Error(ErrorKind::kProtocol,
                       "event stream line exceeds " + std::to_string(options_.maxReplyBytes) + " bytes");
        if (dropped) return Error(ErrorKind::kProtocol, *dropped);
        return Error(ErrorKind::kProtocol, "reply ended without the response");
      }
      if (overflow) return Error(ErrorKind::kProtocol, "reply exceeds " + std::to_string(options_.maxReplyBytes) + " bytes");
      auto parsed = ParseJSON(buffer);
      if (!parsed) return Error(ErrorKind::kProtocol, parsed.error().Wrap("failed to parse reply").message());
      if (parsed->is_array()) {
        for (json& m : *parsed) take(std::move(m), delivered);
      } else {
        take(std::move(*parsed), delivered);
      }
      if (!delivered) return Error(ErrorKind::kProtocol, "reply holds no response to the request");
      return OK();
    }
    if (status == 202) {
      if (expect == Expect::kAccepted) return OK();
      return Error::HTTPStatus(202, "request failed with status 202: no response");
    }
    if (status == 307 || status == 308) {
      const std::string* location = head.Header("location");
      if (!location)
        return Error::HTTPStatus(status, "request failed with status " + std::to_string(status) + ": no location");
      auto next = ResolveURL(url, *location);
      if (!next) return next.error().Wrap("failed to follow redirect");
      auto origin = URLOrigin(*next);
      // The configured headers carry credentials for this origin only.
      if (!origin || *origin != origin_)
        return Error("redirect to another origin refused: " + (origin ? *origin : std::string("(invalid)")));
      if (hop >= kMaxRedirects) return Error("stopped after " + std::to_string(kMaxRedirects) + " redirects");
      url = std::move(*next);
      continue;
    }
    std::string why = "request failed with status " + std::to_string(status) + ": " +
                      CutText(buffer, kMaxQuotedBytes, errorSize);
    if (status == 404 && withSession) return Error(ErrorKind::kSessionExpired, std::move(why));
    return Error::HTTPStatus(status, std::move(why));
  }
}

Status StreamableTransport::Send(const std::string& message, Outgoing kind) {
  return SendWithin(message, kind, options_.requestTimeout, nullptr);
}

Status StreamableTransport::SendWithin(const std::string& message, Outgoing kind, std::chrono::nanoseconds bound,
                                       const DoneSignal* stop) {
  if (kind == Outgoing::kNotification || kind == Outgoing::kResponse)
    return post(message, Expect::kAccepted, false, bound, stop);
  if (kind == Outgoing::kInitialize) {
    std::lock_guard<std::mutex> lock(mu_);
    sessionID_.clear();
    protocolVersion_.clear();
  }
  return post(message, Expect::kResponse, kind == Outgoing::kInitialize, bound, stop);
}

Status StreamableTransport::Accept(const InitializeResult& result) {
  if (!acceptedVersion(result.ProtocolVersion))
    return Error(ErrorKind::kProtocol, "unsupported protocol version " + quoted(result.ProtocolVersion, 64));
  std::lock_guard<std::mutex> lock(mu_);
  protocolVersion_ = result.ProtocolVersion;
  return OK();
}

Status StreamableTransport::Close() {
  rpc_.Close();
  if (deleted_.exchange(true)) return OK();
  if (SessionID().empty()) return OK();
  HttpRequest req;
  req.method = "DELETE";
  req.url = url_;
  req.headers = requestHeaders();
  req.timeout = HttpMillis(options_.closeTimeout);
  req.connectTimeout = HttpMillis(std::min(options_.connectTimeout, options_.closeTimeout));
  HttpStreamHandler handler;
  handler.onHead = [](const HttpResponse&) { return false; };
  // 405 means the server ends sessions itself; no answer at all changes nothing either.
  (void)http_.Do(req, nullptr, &handler);
  return OK();
}

}  // namespace tev
