#include "mcp/sse_client.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "net/url.h"

namespace tev {
namespace {

// An accepted POST's reply body ("Accepted") is read to its end so that the
// connection goes back to the pool; a longer one costs a new connection instead.
constexpr size_t kMaxAcceptedReplyBytes = 64 * 1024;

// Length of the white space rune that starts at s, or 0.
size_t leadingSpace(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (s.size() < 3) return 0;
      if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the white space rune that ends s, or 0.
size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return leadingSpace(s.substr(s.size() - 1));
  for (size_t n : {size_t(2), size_t(3)}) {
    if (s.size() >= n && leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool isAccepted(long status) { return status == 200 || status == 202; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = leadingSpace(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = trailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// ---- SSEParser ----

SSEParser::SSEParser(DispatchFn onEvent, size_t maxLine, size_t maxData, DropFn onDrop)
    : onEvent_(std::move(onEvent)),
      onDrop_(std::move(onDrop)),
      maxData_(maxData),
      lines_([this](std::string_view l) { line(l); }, [this] { overflows_++; }, maxLine) {}

void SSEParser::Feed(std::string_view chunk) { lines_.Feed(chunk); }

void SSEParser::Finish() { lines_.Finish(); }

void SSEParser::endEvent() {
  eventType_.clear();
  // Cleared at every boundary, dispatched or not, so data without an event
  // name cannot pile up; a large event's buffer is given back.
  eventData_.Reset();
  dataStart_ = 0;
  dropping_ = false;
  sawData_ = false;
  dataSeen_ = 0;
}

void SSEParser::ReleaseData() {
  eventData_.Reset();
  dataStart_ = 0;
}

void SSEParser::line(std::string_view l) {
  if (l.empty()) {
    const std::string& type = eventType_.empty() && sawData_ ? defaultEvent_ : eventType_;
    if (!type.empty()) {
      if (!dropping_) {
        onEvent_(type, TrimSpace(eventData_.View().substr(dataStart_)));
      } else if (onDrop_) {
        onDrop_("event \"" + type + "\": its data exceeds the limit of " + std::to_string(maxData_) +
                " bytes (at least " + std::to_string(dataSeen_) + " bytes)");
      }
    }
    endEvent();
    return;
  }
  if (hasPrefix(l, "event:")) {
    std::string_view name = TrimSpace(l.substr(6));
    endEvent();
    eventType_.assign(name);
  } else if (hasPrefix(l, "data:")) {
    sawData_ = true;
    l.remove_prefix(5);
    dataSeen_ += l.size();
    if (dropping_) return;
    if (dataSeen_ > maxData_) {
      dropping_ = true;
      eventData_ = ByteBuffer();
      dataStart_ = 0;
      return;
    }
    // A large first line keeps the buffer it was gathered in, its field name
    // skipped, instead of being copied once more.
    if (eventData_.Empty() && l.size() > kKeptBufferBytes) {
      if (ByteBuffer whole = lines_.TakeLine(); !whole.Empty()) {
        eventData_ = std::move(whole);
        dataStart_ = eventData_.Size() - l.size();
        return;
      }
    }
    eventData_.Append(l);
  }
}

// ---- MCPClient ----

namespace {

// A fresh client's stream number: never 0, never used twice in the process.
uint64_t nextStream() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

MCPClient::MCPClient(std::string baseURL, std::string token, MCPClientOptions options)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), options_(std::move(options)),
      session_({"connection closed", "timeout waiting for response"}, options_.responseTimeout),
      sseEvents_(std::make_shared<NotificationQueue>(SIZE_MAX, kMaxWaitingNotificationBytes,
                                                     [](const StreamNotification& n) { return n.Bytes; })),
      stream_(nextStream()) {
  if (options_.abort) {
    // Copies share their signal, so the callback does not depend on this object.
    abortCallback_ = options_.abort->OnClose([done = session_.Done(), stop = streamStop_] {
      done.Close();
      stop.Close();
    });
  }
}

MCPClient::~MCPClient() {
  if (options_.abort) options_.abort->RemoveCallback(abortCallback_);
  (void)Close();
  std::lock_guard<std::mutex> lock(doneMu_);
  if (reader_.joinable()) reader_.join();
}

std::shared_ptr<MCPClient> NewMCPClient(const std::string& baseURL, const std::string& token,
                                        MCPClientOptions options) {
  return std::make_shared<MCPClient>(baseURL, token, std::move(options));
}

Status MCPClient::Connect() {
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
      return Error("timeout waiting for SSE stream status after " + FormatDuration(options_.streamStatusTimeout));
  }
  if (!start) return Error("failed to connect to SSE: stream reader ended");
  if (start->error) return start->error->Wrap("failed to connect to SSE");
  if (start->status != 200) return Error("SSE connection failed with status: " + std::to_string(start->status));

  Select sel;
  std::optional<std::string> item;
  bool queueClosed = false;
  int gotItem = sel.Recv(endpoint_, item, queueClosed);
  int gotTimer = sel.After(options_.endpointTimeout);
  if (options_.abort) sel.Done(*options_.abort);
  int which = sel.Wait();
  // Aborting also ends the stream, which closes the queue: the abort must win.
  endpoint_.Close();
  if (options_.abort && options_.abort->IsClosed()) return Error(CancelToken::kCanceled);
  if (which == gotTimer) return Error("timeout waiting for SSE endpoint event");
  if (which == gotItem && item) messageEndpoint_ = std::move(*item);
  messageURL_ = messageURL();
  return OK();
}

void MCPClient::readSSE(HttpRequest req) {
  SSEParser parser([this, &parser](std::string_view event, std::string_view data) { dispatch(event, data, parser); },
                   kMaxLineBytes, kMaxEventDataBytes,
                   [](const std::string& what) { Log("Warning: Dropped from the MCP event stream: " + what); });
  bool reported = false;
  HttpStreamHandler handler;
  handler.onHead = [&](const HttpResponse& head) {
    reported = true;
    start_.TryPut(StreamStart{head.status, std::nullopt});
    return head.status == 200;
  };
  handler.onData = [&](std::string_view chunk) {
    parser.Feed(chunk);
    return true;
  };
  auto result = sseClient_.Do(req, &streamStop_, &handler);
  if (!reported) {
    StreamStart failed;
    failed.error = result ? Error("stream ended before its status") : result.error();
    start_.TryPut(std::move(failed));
  } else if (result) {
    parser.Finish();
  }
  if (options_.streamEnd == StreamEnd::kFailRequests) session_.Close();
  if (dropped_ > 0) {
    // The last run of drops still gets its line; an item that weighs nothing always fits.
    handOver(StreamNotification{});
  }
  // In this order: once Connect sees no endpoint coming, the queue is closed already.
  sseEvents_->Close();
  endpoint_.Close();
}

void MCPClient::dispatch(std::string_view event, std::string_view data, SSEParser& parser) {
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
    switch (session_.Route(data, &invalid, &parsed, read)) {
      case RPCSession::Routed::kInvalid:
      case RPCSession::Routed::kNotification:
        break;
      case RPCSession::Routed::kUnmatched:
      case RPCSession::Routed::kDelivered:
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
    // Refused only when Connect gave up waiting: then the intake gets it.
    if (endpoint_.TryPut(std::string(data))) return;
  }
  if (event == "endpoint") item = ParseStreamNotification(data);
  item.Bytes = data.size() + kNotificationRecordBytes;
  handOver(std::move(item));
}

void MCPClient::handOver(StreamNotification item) {
  item.DroppedBefore = dropped_;
  item.Stream = stream_;
  item.Seq = nextSeq_;
  if (sseEvents_->TryPut(std::move(item))) {
    dropped_ = 0;
    nextSeq_++;
  } else {
    dropped_++;
  }
}

Status MCPClient::Close() {
  session_.Close();
  streamStop_.Close();
  std::lock_guard<std::mutex> lock(doneMu_);
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  return OK();
}

// ---- Requests ----

Result<std::string> MCPClient::messageURL() const {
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

Status MCPClient::post(const std::string& body) {
  Result<std::string> url = messageURL_ ? *messageURL_ : messageURL();
  if (!url) return url.error();

  HttpRequest req;
  req.method = "POST";
  req.url = std::move(*url);
  req.headers = options_.headers;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  req.body = body;
  req.timeout = HttpMillis(options_.requestTimeout);
  req.connectTimeout = HttpMillis(options_.connectTimeout);

  long status = 0;
  std::string replyBody;  // its first bytes, as the error quotes them
  size_t replySize = 0;
  size_t acceptedBytes = 0;
  HttpStreamHandler handler;
  handler.onHead = [&](const HttpResponse& head) {
    status = head.status;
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
  auto result = httpClient_.Do(req, &session_.Done(), &handler);
  // The status alone says the message was taken; how its body ended only decides
  // whether the connection can be used again.
  if (isAccepted(status)) return OK();
  if (status != 0)
    return Error("request failed with status " + std::to_string(status) + ": " +
                 CutText(replyBody, kMaxQuotedBytes, replySize));
  if (!result) {
    if (session_.IsClosed()) return Error("connection closed");
    return result.error().Wrap("request failed");
  }
  return OK();
}

Result<json> MCPClient::sendRequest(const std::string& method, const std::optional<std::string>& params) {
  return session_.Call(method, params, [this](const std::string& body) { return post(body); });
}

Result<InitializeResult> MCPClient::Initialize() {
  auto out = DecodeReply<InitializeResult>(sendRequest("initialize", EncodeInitializeParams()));
  if (!out) return out.error();
  // Not awaited: the server answers nothing, and a failure here changes nothing.
  (void)session_.Notify("notifications/initialized", [this](const std::string& body) { return post(body); });
  return out;
}

Result<std::vector<Tool>> MCPClient::ListTools() {
  auto out = DecodeReply<ListToolsResult>(sendRequest("tools/list", std::nullopt));
  if (!out) return out.error();
  tools_ = out->Tools;
  return std::move(out->Tools);
}

Result<CallToolResult> MCPClient::CallTool(const std::string& name, const json& arguments) {
  CallToolParams params;
  params.Name = name;
  params.Arguments = arguments;
  return DecodeReply<CallToolResult>(sendRequest("tools/call", Encode(params)));
}

Result<std::vector<Resource>> MCPClient::ListResources() {
  auto out = DecodeReply<ListResourcesResult>(sendRequest("resources/list", std::nullopt));
  if (!out) return out.error();
  return std::move(out->Resources);
}

Status MCPClient::SubscribeResource(const std::string& uri) {
  SubscribeParams params;
  params.URI = uri;
  auto result = sendRequest("resources/subscribe", Encode(params));
  if (!result) return result.error();
  return OK();
}

}  // namespace tev
