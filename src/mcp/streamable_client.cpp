/*
 * Exchanges JSON-RPC messages with a remote server by POSTing each one to a URL and reading the
 * answer from that same reply, as plain JSON or as an event stream. Calls start in session_, which
 * hands the encoded body to post; post passes what it reads to take, which routes the response
 * back to the call. Initialize comes first, because it obtains the session id and protocol version
 * that requestHeaders adds afterwards. Both values are guarded by mu_, while initMu_, taken before
 * mu_, admits one initialize at a time. Close aborts running exchanges, then deletes the session.
 */
#include "mcp/streamable_client.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/format.h"
#include "mcp/sse_client.h"
#include "net/url.h"

namespace tev {
namespace {

// Only s is lowered, so prefix must be given in lower case. "Text/Event-Stream; charset=utf-8"
// matches "text/event-stream", parameters and all.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Session ids are visible ASCII; anything else would end up in our header lines.
bool validSessionID(std::string_view id) {
  if (id.empty()) return false;
  // Space, CR and LF lie below 0x21. Bytes from 0x80 up fail as well, whether char is signed (they
  // are negative) or not (they exceed 0x7e).
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool acceptedVersion(std::string_view v) {
  return std::any_of(std::begin(kAcceptedProtocolVersions), std::end(kAcceptedProtocolVersions),
                     [&](const char* a) { return v == a; });
}

// The limit applies before escaping, so the result can be longer than limit.
std::string quoted(std::string_view text, size_t limit) {
  std::string out;
  AppendJSONString(out, text.substr(0, limit));
  return out;
}

}  // namespace

MCPHTTPClient::MCPHTTPClient(std::string serverName, std::string url, std::map<std::string, std::string> headers,
                             MCPHTTPOptions options)
    : serverName_(std::move(serverName)), url_(std::move(url)), headers_(std::move(headers)),
      options_(options),
      // Each response arrives within its own exchange, so this wait never runs long.
      session_({"client closed", "timeout waiting for response from " + serverName_}, options.requestTimeout) {
  // A URL without a usable origin raises no error here; origin_ just stays unset, and it is what
  // post compares redirects against.
  auto origin = URLOrigin(url_);
  if (origin) origin_ = *origin;
}

MCPHTTPClient::~MCPHTTPClient() { (void)Close(); }

std::shared_ptr<MCPHTTPClient> NewMCPHTTPClient(const std::string& serverName, const std::string& url,
                                                const std::map<std::string, std::string>& headers,
                                                MCPHTTPOptions options) {
  return std::make_shared<MCPHTTPClient>(serverName, url, headers, options);
}

std::string MCPHTTPClient::SessionID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessionID_;
}

std::string MCPHTTPClient::ProtocolVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return protocolVersion_;
}

std::vector<std::pair<std::string, std::string>> MCPHTTPClient::requestHeaders() const {
  std::vector<std::pair<std::string, std::string>> out(headers_.begin(), headers_.end());
  out.emplace_back("Content-Type", "application/json");
  out.emplace_back("Accept", "application/json, text/event-stream");
  std::lock_guard<std::mutex> lock(mu_);
  if (!sessionID_.empty()) out.emplace_back("Mcp-Session-Id", sessionID_);
  if (!protocolVersion_.empty()) out.emplace_back("MCP-Protocol-Version", protocolVersion_);
  return out;
}

// Sets delivered when the message answered a waiting call and otherwise leaves it alone, so one
// flag can cover a whole batch or stream.
void MCPHTTPClient::take(json message, bool& delivered) {
  // A message with a method is the server's own request or notification, never
  // a response, even when its id happens to equal one of ours.
  if (message.is_object() && message.contains("method")) return;
  if (session_.RouteParsed(std::move(message)) == RPCSession::Routed::kDelivered) delivered = true;
}

// Returns OK for an expected response only once take has delivered it to session_. The reasons for
// a refusal go into state, because the caller sees just an error text from the call but must tell
// an expired session from other failures.
Status MCPHTTPClient::post(const std::string& body, Expect expect, PostState& state) {
  if (session_.IsClosed()) return Error("client closed");
  std::string url = url_;
  for (int hop = 0;; hop++) {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = requestHeaders();
    // Read from the headers really sent, not from sessionID_, which another thread may change
    // before the reply arrives.
    bool withSession = std::any_of(req.headers.begin(), req.headers.end(),
                                   [](const auto& h) { return h.first == "Mcp-Session-Id"; });
    req.body = body;
    req.timeout = HttpMillis(options_.requestTimeout);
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
          // Other events, and messages that are not valid JSON, are skipped without ending the
          // stream; the response may still follow.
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
      // For a 200 the body is read only if a response is expected; a notification is done once the
      // head is in.
      if (h.status == 200) {
        stream = startsWithFold(h.contentType, "text/event-stream");
        return expect == Expect::kResponse;
      }
      return h.status >= 400;  // an error's body says why; nothing else is read
    };
    handler.onData = [&](std::string_view chunk) {
      if (head.status != 200) {
        errorSize += chunk.size();
        // Keeps at most kMaxQuotedBytes + 1 bytes, while errorSize goes on counting, so CutText
        // below gets the full size along with the part to quote. Reading stops once the count
        // passes kMaxBodyBytes.
        if (buffer.size() <= kMaxQuotedBytes) buffer.append(chunk.substr(0, kMaxQuotedBytes + 1 - buffer.size()));
        return errorSize <= kMaxBodyBytes;
      }
      if (stream) {
        parser.Feed(chunk);
        // The response is all this exchange is for: a server that keeps the
        // stream open afterwards must not hold the request.
        return !delivered;
      }
      // A reply of exactly maxReplyBytes still passes: with a limit of 100 and 60 bytes held, a
      // chunk of 40 is taken and one of 41 is refused.
      if (buffer.size() + chunk.size() > options_.maxReplyBytes) {
        overflow = true;
        return false;
      }
      buffer.append(chunk);
      return true;
    };

    // Closing the session signals Done and aborts the transfer, which is why a failure is first
    // checked against IsClosed and reported as "client closed".
    auto result = http_.Do(req, &session_.Done(), &handler);
    if (!result) {
      if (session_.IsClosed()) return Error("client closed");
      return result.error().Wrap("request failed");
    }
    long status = head.status;

    if (status == 200) {
      if (state.initialize) {
        // Only the reply to initialize may set the session. The id is checked before it is stored,
        // since requestHeaders will send it back; a server that gives none leaves it empty and no
        // session header is sent.
        const std::string* id = head.Header("mcp-session-id");
        if (id && !validSessionID(*id)) return Error("invalid session id from server");
        std::lock_guard<std::mutex> lock(mu_);
        sessionID_ = id ? *id : "";
      }
      if (expect == Expect::kAccepted) return OK();
      if (stream) {
        // The end of the stream may complete a last event, so delivered is looked at again after
        // Finish. If there is still no response, the size limits are reported first, as they
        // explain the loss better than the general error.
        if (!delivered) parser.Finish();
        if (delivered) return OK();
        if (parser.Overflows() > 0)
          return Error("event stream line exceeds " + std::to_string(options_.maxReplyBytes) + " bytes");
        if (dropped) return Error(*dropped);
        return Error("reply ended without the response");
      }
      if (overflow) return Error("reply exceeds " + std::to_string(options_.maxReplyBytes) + " bytes");
      auto parsed = ParseJSON(buffer);
      if (!parsed) return parsed.error().Wrap("failed to parse reply");
      if (parsed->is_array()) {
        // A batch may mix the response with other messages; one delivery is enough for success.
        for (json& m : *parsed) take(std::move(m), delivered);
      } else {
        take(std::move(*parsed), delivered);
      }
      if (!delivered) return Error("reply holds no response to the request");
      return OK();
    }
    if (status == 202) {
      if (expect == Expect::kAccepted) return OK();
      return Error("request failed with status 202: no response");
    }
    // These two statuses keep the method and body, so the same POST can be repeated; other
    // redirects end in the general error below.
    if (status == 307 || status == 308) {
      const std::string* location = head.Header("location");
      if (!location) return Error("request failed with status " + std::to_string(status) + ": no location");
      // Resolved against the URL of this hop, so a relative location works after an earlier
      // redirect too.
      auto next = ResolveURL(url, *location);
      if (!next) return next.error().Wrap("failed to follow redirect");
      auto origin = URLOrigin(*next);
      // The configured headers carry credentials for this origin only.
      if (!origin || *origin != origin_)
        return Error("redirect to another origin refused: " + (origin ? *origin : std::string("(invalid)")));
      // Hops count from 0: if the limit were 3, redirects at hops 0, 1 and 2 would be followed and
      // one at hop 3 refused, after four POSTs.
      if (hop >= kMaxRedirects) return Error("stopped after " + std::to_string(kMaxRedirects) + " redirects");
      url = std::move(*next);
      continue;
    }
    // A 404 means a lost session only if the request named one; without it the URL itself is
    // refused. sendRequest acts on expired, initialize on rejected.
    if (status == 404 && withSession) state.expired = true;
    if (status == 400 || status == 404 || status == 405) state.rejected = true;
    return Error("request failed with status " + std::to_string(status) + ": " +
                 CutText(buffer, kMaxQuotedBytes, errorSize));
  }
}

Status MCPHTTPClient::notify(const std::string& method) {
  PostState state;
  return session_.Notify(method, [&](const std::string& body) { return post(body, Expect::kAccepted, state); });
}

// The caller must hold initMu_; it is not taken here because reinitialize already has it and the
// mutex is not recursive. Clearing both values first keeps the old session and version out of the
// new request's headers.
Result<InitializeResult> MCPHTTPClient::initialize() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessionID_.clear();
    protocolVersion_.clear();
  }
  PostState state;
  state.initialize = true;
  auto result = session_.Call("initialize", EncodeInitializeParams(kStreamableProtocolVersion),
                              [&](const std::string& body) { return post(body, Expect::kResponse, state); });
  initializeRejected_ = !result && state.rejected;
  if (!result) return result.error();
  InitializeResult out;
  Status st = DecodeResult(*result, out);
  if (!st) return st.error();
  // On a version that is not accepted protocolVersion_ stays empty, but a session id already
  // stored remains, so Close still deletes that session.
  if (!acceptedVersion(out.ProtocolVersion))
    return Error("unsupported protocol version " + quoted(out.ProtocolVersion, 64));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Must be stored before the notification below, which then carries the agreed version in its
    // headers.
    protocolVersion_ = out.ProtocolVersion;
  }
  // Not awaited: the server answers nothing, and a failure here changes nothing.
  (void)notify("notifications/initialized");
  return out;
}

Result<InitializeResult> MCPHTTPClient::Initialize() {
  std::lock_guard<std::mutex> lock(initMu_);
  return initialize();
}

Status MCPHTTPClient::reinitialize(const std::string& expiredSession) {
  std::lock_guard<std::mutex> lock(initMu_);
  // Another request may have opened the new session meanwhile.
  if (SessionID() != expiredSession) return OK();
  auto init = initialize();
  if (!init) return init.error();
  return OK();
}

Result<json> MCPHTTPClient::sendRequest(const std::string& method, const std::optional<std::string>& params) {
  // Noted before sending, so that reinitialize can tell whether the session was replaced in the
  // meantime.
  std::string session = SessionID();
  PostState state;
  auto send = [&](const std::string& body) { return post(body, Expect::kResponse, state); };
  auto result = session_.Call(method, params, send);
  if (result || !state.expired) return result;
  // The server has forgotten the session (restarted, or ended it for being idle):
  // a new one, and this request once more.
  if (Status renewed = reinitialize(session); !renewed) return renewed.error().Wrap("session expired");
  state = PostState{};
  // The second result is final: expired is not checked again, so a server that keeps losing
  // sessions cannot cause a loop.
  return session_.Call(method, params, send);
}

Result<std::vector<Tool>> MCPHTTPClient::ListTools() {
  auto out = DecodeReply<ListToolsResult>(sendRequest("tools/list", std::nullopt));
  if (!out) return out.error();
  // Copied before the list is moved out to the caller; the other way round would keep an emptied
  // list.
  tools_ = out->Tools;
  return std::move(out->Tools);
}

Result<CallToolResult> MCPHTTPClient::CallTool(const std::string& name, const json& arguments) {
  CallToolParams params;
  params.Name = name;
  params.Arguments = arguments;
  return DecodeReply<CallToolResult>(sendRequest("tools/call", Encode(params)));
}

Status MCPHTTPClient::Close() {
  session_.Close();
  // The first caller alone goes on to the DELETE; later calls, such as the destructor's after an
  // explicit Close, return at once.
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
