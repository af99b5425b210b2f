#include "mcp/sse_transport.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "net/url.h"

namespace tev {
namespace {

// An accepted POST's reply body ("Accepted") is read to its end so that the
// connection goes back to the pool; a longer one costs a new connection instead.
constexpr size_t kMaxAcceptedReplyBytes = 64 * 1024;

bool isAccepted(long status) { return status == 200 || status == 202; }

// A failure of the HTTP exchange itself: the peer could not be reached or went away.
Error transportFailure(const Error& why, std::string_view context) {
  Error e = why.Wrap(context);
  if (e.kind() == ErrorKind::kOther) return Error(ErrorKind::kTransport, e.message());
  return e;
}

}  // namespace

SSETransport::SSETransport(std::string baseURL, std::string token, SSEOptions options)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), options_(std::move(options)),
      rpc_({"connection closed", "timeout waiting for response"}, options_.responseTimeout,
           options_.maxCallTime) {
  if (options_.abort) {
    // Copies share their signal, so the callback does not depend on this object.
    abortCallback_ = options_.abort->OnClose([done = rpc_.Done(), stop = streamStop_] {
      done.Close();
      stop.Close();
    });
  }
}

SSETransport::~SSETransport() {
  if (options_.abort) options_.abort->RemoveCallback(abortCallback_);
  (void)Close();
  std::lock_guard<std::mutex> lock(doneMu_);
  if (reader_.joinable()) reader_.join();
}

std::shared_ptr<MCPClient> NewSSEClient(const std::string& baseURL, const std::string& token, SSEOptions options) {
  return std::make_shared<MCPClient>(std::make_unique<SSETransport>(baseURL, token, std::move(options)),
                                     Notices::kQueue);
}

Status SSETransport::Start() {
  std::string sseURL = baseURL_;
  if (options_.streamURL == StreamURL::kAppendMCP &&
      (sseURL.size() < 4 || sseURL.compare(sseURL.size() - 4, 4, "/mcp") != 0)) {
    if (!sseURL.empty() && sseURL.back() == '/') sseURL.pop_back();
    sseURL += "/mcp";
  }
  auto parsed = ParseURL(sseURL);
  if (!parsed) return parsed.error().Wrap("failed to create SSE request");

  HttpRequest req;
  req.method = "GET";
  req.url = sseURL;
  req.headers = options_.headers;
  req.headers.insert(req.headers.end(),
                     {{"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"Connection", "keep-alive"}});
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  req.connectTimeout = HttpMillis(options_.connectTimeout);
  req.tcpKeepAlive = true;

  {
    std::lock_guard<std::mutex> lock(doneMu_);
    if (reader_.joinable()) return Error("failed to connect to SSE: already connected");
    reader_ = std::thread([this, req = std::move(req)]() mutable { readSSE(std::move(req)); });
  }

  // The reader reports exactly once; a Close or abort ends the GET, which reports too.
  std::optional<StreamStart> start;
  bool closed = false;
  {
    Select sel;
    sel.Recv(start_, start, closed);
    int timer = -1;
    if (options_.streamStatusTimeout.count() > 0) timer = sel.After(options_.streamStatusTimeout);
    // The reader goes on with the GET; the caller's Close ends it.
    if (sel.Wait() == timer)
      return Error(ErrorKind::kTimeout,
                   "timeout waiting for SSE stream status after " + FormatDuration(options_.streamStatusTimeout));
  }
  if (!start) return Error(ErrorKind::kTransport, "failed to connect to SSE: stream reader ended");
  if (start->error) return transportFailure(*start->error, "failed to connect to SSE");
  if (start->status != 200)
    return Error::HTTPStatus(start->status, "SSE connection failed with status: " + std::to_string(start->status));

  Select sel;
  std::optional<std::string> item;
  bool queueClosed = false;
  int gotItem = sel.Recv(endpoint_, item, queueClosed);
  int gotTimer = sel.After(options_.endpointTimeout);
  if (options_.abort) sel.Done(*options_.abort);
  int which = sel.Wait();
  // Aborting also ends the stream, which closes the queue: the abort must win.
  endpoint_.Close();
  if (options_.abort && options_.abort->IsClosed()) return Error(ErrorKind::kCanceled, CancelToken::kCanceled);
  if (which == gotTimer) return Error(ErrorKind::kTimeout, "timeout waiting for SSE endpoint event");
  if (which == gotItem && item) messageEndpoint_ = std::move(*item);
  messageURL_ = messageURL();
  return OK();
}

void SSETransport::readSSE(HttpRequest req) {
  SSEParser parser([this, &parser](std::string_view event, std::string_view data) { dispatch(event, data, parser); },
                   kMaxLineBytes, kMaxEventDataBytes,
                   [](const std::string& what) { Log("Warning: Dropped from the MCP event stream: " + what); });
  bool reported = false;
  bool reauthorized = false;
  std::optional<HttpResponse> refusal;  // heard by the authorizer before Start hears of the stream
  HttpStreamHandler handler;
  handler.onHead = [&](const HttpResponse& head) {
    if (options_.authorizer && !reauthorized && RefusesAuthorization(head)) {
      refusal = head;
      return false;
    }
    reported = true;
    start_.TryPut(StreamStart{head.status, std::nullopt});
    return head.status == 200;
  };
  handler.onData = [&](std::string_view chunk) {
    parser.Feed(chunk);
    return true;
  };
  Result<HttpResponse> result = HttpResponse{};
  for (;;) {
    Status authorized = Authorize(options_.authorizer.get(), req.headers, &streamStop_);
    if (!authorized) {
      result = authorized.error();
      break;
    }
    result = sseClient_.Do(req, &streamStop_, &handler);
    if (!refusal) break;
    auto again = options_.authorizer->Refused(*refusal, &streamStop_);
    if (!again) {
      result = again.error();
      break;
    }
    if (!*again) {
      reported = true;
      start_.TryPut(StreamStart{refusal->status, std::nullopt});
      break;
    }
    reauthorized = true;
    refusal.reset();
  }
  if (!reported) {
    StreamStart failed;
    failed.error = result ? Error(ErrorKind::kTransport, "stream ended before its status") : result.error();
    start_.TryPut(std::move(failed));
  } else if (result) {
    parser.Finish();
  }
  if (!streamStop_.IsClosed()) setGone(result ? "stream ended" : "stream ended: " + result.error().message());
  if (options_.streamEnd == StreamEnd::kFailRequests) rpc_.Close();
  // In this order: once Start sees no endpoint coming, the queue is closed already.
  if (inbox()) inbox()->End();
  endpoint_.Close();
}

void SSETransport::dispatch(std::string_view event, std::string_view data, SSEParser& parser) {
  StreamNotification item;
  if (event == "message") {
    Error invalid;
    std::optional<json> parsed;
    // A large answer's text is given back before its request goes on with it,
    // which would otherwise hold the text, its value and what it makes of
    // them all at once; but not the first item's, which is offered whole as
    // the endpoint below.
    auto read = [&] {
      if (handedFirst_) parser.ReleaseData();
    };
    switch (rpc_.Route(data, &invalid, &parsed, read)) {
      case Correlator::Routed::kInvalid:
      case Correlator::Routed::kNotification:
        break;
      case Correlator::Routed::kRequest:
        if (inbox()) inbox()->Request(std::move(*parsed));
        return;
      case Correlator::Routed::kUnmatched:
      case Correlator::Routed::kDelivered:
        return;
    }
    if (parsed) {
      item.Message = std::move(*parsed);
    } else {
      item.Invalid = std::move(invalid);
    }
  } else if (event != "endpoint") {
    return;
  }
  if (!handedFirst_) {
    handedFirst_ = true;
    // Refused only when Start gave up waiting: then the inbox gets it.
    if (endpoint_.TryPut(std::string(data))) return;
  }
  if (event == "endpoint") item = ParseStreamNotification(data);
  item.Bytes = data.size() + kNotificationRecordBytes;
  if (inbox()) inbox()->Take(std::move(item));
}

Status SSETransport::Close() {
  rpc_.Close();
  streamStop_.Close();
  std::lock_guard<std::mutex> lock(doneMu_);
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  return OK();
}

// ---- Requests ----

Result<std::string> SSETransport::messageURL() const {
  if (messageEndpoint_.empty()) {
    auto base = ParseURL(baseURL_);
    if (!base) return base.error().Wrap("failed to create request");
    return baseURL_;
  }
  if (messageEndpoint_[0] != '/') {
    auto endpointOrigin = URLOrigin(messageEndpoint_);
    if (!endpointOrigin) return endpointOrigin.error().Wrap("failed to create request");
    auto baseOrigin = URLOrigin(baseURL_);
    if (!baseOrigin) return baseOrigin.error().Wrap("failed to parse base URL");
    // A stream must not be able to send the bearer token to another host.
    if (*endpointOrigin != *baseOrigin)
      return Error("endpoint origin " + *endpointOrigin + " does not match platform origin " + *baseOrigin);
    return messageEndpoint_;
  }
  auto ref = ParseURLReference(messageEndpoint_);
  if (!ref) return ref.error().Wrap("failed to parse endpoint URL");
  auto base = ParseURL(baseURL_);
  if (!base) return base.error().Wrap("failed to parse base URL");
  auto url = ReplacePathAndQuery(baseURL_, *ref);
  if (!url) return url.error().Wrap("failed to create request");
  return url;
}

Status SSETransport::Send(const std::string& body, Outgoing kind) {
  return SendWithin(body, kind, options_.requestTimeout, nullptr);
}

Status SSETransport::SendWithin(const std::string& body, Outgoing, std::chrono::nanoseconds bound, const DoneSignal*) {
  std::optional<HttpResponse> refusal;
  Status sent = postOnce(body, bound, refusal);
  if (!refusal) return sent;
  auto again = options_.authorizer->Refused(*refusal, &rpc_.Done());
  if (!again) return again.error();
  if (!*again) return sent;
  refusal.reset();
  return postOnce(body, bound, refusal);
}

Status SSETransport::postOnce(const std::string& body, std::chrono::nanoseconds bound,
                              std::optional<HttpResponse>& refusal) {
  Result<std::string> url = messageURL_ ? *messageURL_ : messageURL();
  if (!url) return url.error();

  HttpRequest req;
  req.method = "POST";
  req.url = std::move(*url);
  req.headers = options_.headers;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (Status authorized = Authorize(options_.authorizer.get(), req.headers, &rpc_.Done()); !authorized)
    return authorized.error();
  req.body = body;
  // Zero is no limit at all.
  auto limit = options_.requestTimeout.count() == 0 ? bound : std::min(bound, options_.requestTimeout);
  req.timeout = HttpMillis(limit);
  req.connectTimeout = HttpMillis(options_.connectTimeout);

  long status = 0;
  std::string replyBody;  // its first bytes, as the error quotes them
  size_t replySize = 0;
  size_t acceptedBytes = 0;
  HttpStreamHandler handler;
  handler.onHead = [&](const HttpResponse& head) {
    status = head.status;
    if (options_.authorizer && RefusesAuthorization(head)) refusal = head;
    return true;
  };
  handler.onData = [&](std::string_view chunk) {
    if (isAccepted(status)) {
      acceptedBytes += chunk.size();
      return acceptedBytes <= kMaxAcceptedReplyBytes;
    }
    replySize += chunk.size();
    if (replyBody.size() <= kMaxQuotedBytes) replyBody.append(chunk.substr(0, kMaxQuotedBytes + 1 - replyBody.size()));
    return replySize <= kMaxBodyBytes;
  };
  // Closing the client also ends a POST in flight, so Close never waits on a slow server.
  auto result = httpClient_.Do(req, &rpc_.Done(), &handler);
  // The status alone says the message was taken; how its body ended only decides
  // whether the connection can be used again.
  if (isAccepted(status)) return OK();
  if (status != 0)
    return Error::HTTPStatus(status, "request failed with status " + std::to_string(status) + ": " +
                                         CutText(replyBody, kMaxQuotedBytes, replySize));
  if (!result) {
    if (rpc_.IsClosed()) return Error(ErrorKind::kCanceled, "connection closed");
    return transportFailure(result.error(), "request failed");
  }
  return OK();
}

}  // namespace tev
