/*
 * Sends each message as its own HTTP POST and passes what comes back to a correlator, which
 * matches responses to requests, or to an inbox for the server's own messages. A reply stream that
 * ends before its response is continued by GETs within the same time bound. The order of a session
 * matters: the initialize reply gives the session id, Accept stores the version, and the next
 * notification that is sent starts a reader thread for the server's GET stream. Senders and that
 * thread share the id and version under mu_; streamMu_ covers the thread itself. Close ends the
 * correlator, the reader and the session, in that order.
 */
#include "mcp/streamable_transport.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/ascii.h"
#include "base/format.h"
#include "base/log.h"
#include "net/sse.h"
#include "net/url.h"

namespace tev {
namespace {

// Session ids are visible ASCII; anything else would end up in our header lines.
bool validSessionID(std::string_view id) {
  // Needed because all_of is true for an empty range.
  if (id.empty()) return false;
  // Shuts out space, CR, LF and DEL. A byte above 0x7f fails whether char is signed (negative, so
  // below 0x21) or unsigned (above 0x7e).
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// An exact match, not a comparison of dates: a version newer than the whole list is refused too.
bool acceptedVersion(std::string_view v) {
  return std::any_of(std::begin(kAcceptedProtocolVersions), std::end(kAcceptedProtocolVersions),
                     [&](const char* a) { return v == a; });
}

// The error of a reply with a status that is not an answer. A server that no
// longer knows our session answers 404, or (the official SDK's, after a restart)
// 400 "Bad Request: No valid session ID provided".
Error statusError(long status, const std::string& body, size_t bodySize, bool withSession) {
  // body may be just the start of what arrived, so the full count of received bytes comes
  // separately in bodySize.
  std::string why = "request failed with status " + std::to_string(status) + ": " +
                    CutText(body, kMaxQuotedBytes, bodySize);
  // Without a session id in the request, the same 404 stays a plain HTTP status error. Initialize
  // relies on this: its id is cleared beforehand, so RefusedByOlderTransport can still see the
  // status.
  if (withSession && (status == 404 || (status == 400 && ContainsFoldASCII(body, "session"))))
    return Error(ErrorKind::kSessionExpired, std::move(why));
  return Error::HTTPStatus(status, std::move(why));
}

// Looks at the headers built for this request rather than at sessionID_, which another thread may
// change while the request is in flight.
bool hasSession(const std::vector<std::pair<std::string, std::string>>& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Mcp-Session-Id"; });
}

// The least wait before reopening a stream that failed.
constexpr std::chrono::nanoseconds kMinReopenWait = std::chrono::milliseconds(10);

}  // namespace

// An event stream's reader: messages to the correlator or the inbox, what
// was dropped for its size, and how many events came.
struct StreamableTransport::Events {
  // The parser's callbacks hold this and t, so an Events must stay where it was built and must not
  // outlive its transport. Each POST pass and each resumption builds a new one, so no half-read
  // event carries over.
  Events(StreamableTransport& t, size_t maxBytes)
      : parser(
            [this, &t](std::string_view event, std::string_view data) {
              // Counted before the name is checked: a stream with nothing but other kinds of
              // events still counts as having carried something, which resets the back-off in
              // readStream.
              count++;
              if (event != "message") return;
              auto parsed = ParseJSON(data);
              // Must follow the parse, which reads data. Afterwards only data.size() is used, and
              // the view holds that itself.
              parser.ReleaseData();
              if (parsed) t.take(std::move(*parsed), delivered, data.size());
            },
            maxBytes, maxBytes, [this](const std::string& what) { dropped = what; }) {
    // Servers may leave the event line out: the standard's default name is "message".
    parser.SetDefaultEvent("message");
  }
  bool delivered = false;
  size_t count = 0;
  std::optional<std::string> dropped;  // why an event was dropped for its size
  // Declared last, so the fields its callbacks write are initialized before it and destroyed after
  // it.
  SSEParser parser;
};

StreamableTransport::StreamableTransport(std::string serverName, std::string url,
                                         std::map<std::string, std::string> headers, StreamableOptions options)
    : serverName_(std::move(serverName)), url_(std::move(url)), headers_(std::move(headers)),
      options_(options),
      // Each response arrives within its own exchange, so this wait never runs long.
      rpc_({"client closed", "timeout waiting for response from " + serverName_}, options.requestTimeout,
           options.maxCallTime, Answers::kInSend) {
  // When url_ has no valid origin, origin_ stays empty and post refuses redirects, since no parsed
  // origin equals it.
  auto origin = URLOrigin(url_);
  if (origin) origin_ = *origin;
}

// Close joins the reader thread; destroying a std::thread that is still joinable would terminate
// the program.
StreamableTransport::~StreamableTransport() { (void)Close(); }

std::shared_ptr<MCPClient> NewStreamableClient(const std::string& serverName, const std::string& url,
                                               const std::map<std::string, std::string>& headers,
                                               StreamableOptions options) {
  return std::make_shared<MCPClient>(std::make_unique<StreamableTransport>(serverName, url, headers, options));
}

bool RefusedByOlderTransport(const Error& initializeError) {
  // Errors of other kinds become 0, which matches none of the three statuses.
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

// A snapshot for one request: the id and version are read under one lock. Either is left out while
// empty, so an initialize POST carries neither and a server that gave no id is never sent one.
std::vector<std::pair<std::string, std::string>> StreamableTransport::requestHeaders(bool post) const {
  std::vector<std::pair<std::string, std::string>> out(headers_.begin(), headers_.end());
  if (post) {
    out.emplace_back("Content-Type", "application/json");
    out.emplace_back("Accept", "application/json, text/event-stream");
  } else {
    out.emplace_back("Accept", "text/event-stream");
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!sessionID_.empty()) out.emplace_back("Mcp-Session-Id", sessionID_);
  if (!protocolVersion_.empty()) out.emplace_back("MCP-Protocol-Version", protocolVersion_);
  return out;
}

// Sets delivered but never clears it, so in a batch a notification after the response does not
// undo it. The server's requests and notifications leave it alone: they do not answer the POST
// they arrived in.
void StreamableTransport::take(json message, bool& delivered, size_t bytes) {
  std::optional<json> rest;
  switch (rpc_.RouteParsed(std::move(message), nullptr, &rest, bytes)) {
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
    // Dropped without an error, and not counted as delivered, so the exchange goes on waiting for
    // its own response.
    case Correlator::Routed::kUnmatched:
    case Correlator::Routed::kInvalid:
      break;
  }
}

// Returns OK once the response has reached the correlator, or once a message needing none was
// accepted; the response itself is not returned here. Each pass of the loop is one HTTP request,
// repeated for a redirect or for new authorization.
Status StreamableTransport::post(const std::string& body, Expect expect, bool initialize,
                                 std::chrono::nanoseconds bound, const DoneSignal* stop) {
  if (rpc_.IsClosed()) return Error(ErrorKind::kCanceled, "client closed");
  // Fixed once, for resumption to count against: with a bound of 30 s and a stream that ends after
  // 12 s, resume has 18 s left for its waits and GETs.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Closes with the correlator as well: what ends the POST also ends its resumption.
  const DoneSignal& cancel = stop ? *stop : rpc_.Done();
  std::string url = url_;
  // Kept outside the loop, so one message is repeated for authorization at most once, even across
  // redirects.
  bool reauthorized = false;
  for (int hop = 0;; hop++) {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    // Built anew on each pass, so a repeated request picks up the current session and
    // authorization.
    req.headers = requestHeaders();
    bool withSession = hasSession(req.headers);
    if (Status authorized = Authorize(options_.authorizer.get(), req.headers, &cancel); !authorized)
      return authorized.error();
    req.body = body;
    req.timeout = HttpMillis(bound);
    req.connectTimeout = HttpMillis(options_.connectTimeout);

    HttpResponse head;
    bool stream = false;
    bool overflow = false;
    std::string buffer;  // a JSON reply, or the start of an error reply
    size_t errorSize = 0;
    Events events(*this, options_.maxReplyBytes);
    bool& delivered = events.delivered;

    HttpStreamHandler handler;
    // The return value decides whether the body is read. The head is copied because onData and the
    // code after the transfer still need it.
    handler.onHead = [&](const HttpResponse& h) {
      head = h;
      if (h.status == 200) {
        // A prefix match, so parameters such as "; charset=utf-8" after the type do no harm.
        stream = StartsWithFoldASCII(h.contentType, "text/event-stream");
        return expect == Expect::kResponse;
      }
      return h.status >= 400;  // an error's body says why; nothing else is read
    };
    handler.onData = [&](std::string_view chunk) {
      if (head.status != 200) {
        errorSize += chunk.size();
        // Keeps one byte more than will be quoted. With a limit of 100 and 60 bytes held, a chunk
        // of 80 adds 41; after that the condition fails, so the subtraction cannot wrap.
        if (buffer.size() <= kMaxQuotedBytes) buffer.append(chunk.substr(0, kMaxQuotedBytes + 1 - buffer.size()));
        return errorSize <= kMaxBodyBytes;
      }
      if (stream) {
        events.parser.Feed(chunk);
        // The response is all this exchange is for: a server that keeps the
        // stream open afterwards must not hold the request.
        return !delivered;
      }
      // Tested before appending, so the buffer never passes the limit; a reply of exactly
      // maxReplyBytes is accepted. The flag tells this stop from a reply that ended normally.
      if (buffer.size() + chunk.size() > options_.maxReplyBytes) {
        overflow = true;
        return false;
      }
      buffer.append(chunk);
      return true;
    };

    auto result = http_.Do(req, &cancel, &handler);
    if (!result) {
      // Closing the client aborts the transfer, and the caller should see that cause rather than a
      // network failure.
      if (rpc_.IsClosed()) return Error(ErrorKind::kCanceled, "client closed");
      Error failed = result.error().Wrap("request failed");
      // Gives otherwise unclassified failures the transport kind; errors that already have a more
      // specific kind keep it.
      if (failed.kind() == ErrorKind::kOther) return Error(ErrorKind::kTransport, failed.message());
      return failed;
    }
    long status = head.status;

    if (status == 200) {
      if (initialize) {
        const std::string* id = head.Header("mcp-session-id");
        // Checked before it is stored, because later requests send it back as a header. A missing
        // id is no error: the session then goes without one.
        if (id && !validSessionID(*id)) return Error(ErrorKind::kProtocol, "invalid session id from server");
        std::lock_guard<std::mutex> lock(mu_);
        sessionID_ = id ? *id : "";
      }
      // A notification or an answer is content with 200 as well as 202.
      if (expect == Expect::kAccepted) return OK();
      if (stream) {
        // Finishing the parser can still yield an event, so delivered is tested again afterwards.
        // The size errors come before resumption: an event dropped for its size is reported, not
        // asked for again.
        if (!delivered) events.parser.Finish();
        if (delivered) return OK();
        if (events.parser.Overflows() > 0)
          return Error(ErrorKind::kProtocol,
                       "event stream line exceeds " + std::to_string(options_.maxReplyBytes) + " bytes");
        if (events.dropped) return Error(ErrorKind::kProtocol, *events.dropped);
        // Without an event id there is nothing to resume from.
        if (events.parser.LastEventID().empty())
          return Error(ErrorKind::kProtocol, "reply ended without the response");
        return resume({events.parser.LastEventID(), events.parser.Retry()}, deadline, bound, cancel);
      }
      if (overflow) return Error(ErrorKind::kProtocol, "reply exceeds " + std::to_string(options_.maxReplyBytes) + " bytes");
      auto parsed = ParseJSON(buffer);
      if (!parsed) return Error(ErrorKind::kProtocol, parsed.error().Wrap("failed to parse reply").message());
      // A batch: each message is routed on its own, with the size of the whole reply as its byte
      // count.
      if (parsed->is_array()) {
        for (json& m : *parsed) take(std::move(m), delivered, buffer.size());
      } else {
        take(std::move(*parsed), delivered, buffer.size());
      }
      // Other messages in the reply have been routed by now; the request still fails, since
      // nothing answered it.
      if (!delivered) return Error(ErrorKind::kProtocol, "reply holds no response to the request");
      return OK();
    }
    if (status == 202) {
      if (expect == Expect::kAccepted) return OK();
      return Error::HTTPStatus(202, "request failed with status 202: no response");
    }
    // Only these two are followed, as they keep the method and body of the POST. Other redirects
    // end as status errors.
    if (status == 307 || status == 308) {
      const std::string* location = head.Header("location");
      if (!location)
        return Error::HTTPStatus(status, "request failed with status " + std::to_string(status) + ": no location");
      // Resolved against the URL of this hop, not url_, so a relative location works after an
      // earlier redirect.
      auto next = ResolveURL(url, *location);
      if (!next) return next.error().Wrap("failed to follow redirect");
      auto origin = URLOrigin(*next);
      // The configured headers carry credentials for this origin only.
      if (!origin || *origin != origin_)
        return Error("redirect to another origin refused: " + (origin ? *origin : std::string("(invalid)")));
      // hop starts at 0, so redirects at hops 0 to 4 are followed and one at hop 5 fails. A pass
      // repeated for authorization counts as a hop too.
      if (hop >= kMaxRedirects) return Error("stopped after " + std::to_string(kMaxRedirects) + " redirects");
      url = std::move(*next);
      continue;
    }
    if (options_.authorizer && !reauthorized && RefusesAuthorization(head)) {
      auto again = options_.authorizer->Refused(head, &cancel);
      if (!again) return again.error();
      // False means there is nothing new to send, and the original refusal is then reported below.
      reauthorized = *again;
      if (reauthorized) continue;
    }
    return statusError(status, buffer, errorSize, withSession);
  }
}

Status StreamableTransport::Send(const std::string& message, Outgoing kind) {
  return SendWithin(message, kind, options_.requestTimeout, nullptr);
}

Status StreamableTransport::SendWithin(const std::string& message, Outgoing kind, std::chrono::nanoseconds bound,
                                       const DoneSignal* stop) {
  if (kind == Outgoing::kNotification || kind == Outgoing::kResponse) {
    // The streamWanted_ test below comes last in its condition, so a failed notification leaves
    // the flag set for the next one. The exchange clears it, so one Accept opens at most one
    // stream.
    Status sent = post(message, Expect::kAccepted, false, bound, stop);
    // The server may hold back its own messages until it has the initialized notification.
    if (sent && kind == Outgoing::kNotification && streamWanted_.exchange(false)) startStream();
    return sent;
  }
  if (kind == Outgoing::kInitialize) {
    // The old session's stream must not outlive it, nor be taken for the new one's.
    stopStream(false);
    // Drops a wish left by an earlier Accept whose notification never got through.
    streamWanted_ = false;
    std::lock_guard<std::mutex> lock(mu_);
    sessionID_.clear();
    protocolVersion_.clear();
  }
  return post(message, Expect::kResponse, kind == Outgoing::kInitialize, bound, stop);
}

// Belongs between the initialize reply and the initialized notification: that notification is then
// the first message to carry the version header, and it finds streamWanted_ set.
Status StreamableTransport::Accept(const InitializeResult& result) {
  if (!acceptedVersion(result.ProtocolVersion))
    return Error(ErrorKind::kProtocol,
                 "unsupported protocol version " + JSONString(std::string_view(result.ProtocolVersion).substr(0, 64)));
  {
    std::lock_guard<std::mutex> lock(mu_);
    protocolVersion_ = result.ProtocolVersion;
  }
  streamWanted_ = true;
  return OK();
}

// The correlator goes first, so new posts fail and those waiting on its signal end. The GET stream
// has a signal of its own and needs its own stop.
Status StreamableTransport::Close() {
  rpc_.Close();
  stopStream(true);
  // The exchange lets just one caller send the DELETE, even when several close at once.
  if (deleted_.exchange(true)) return OK();
  if (SessionID().empty()) return OK();
  HttpRequest req;
  req.method = "DELETE";
  req.url = url_;
  req.headers = requestHeaders();
  // The correlator is closed already: a token held is used, none is fetched.
  (void)Authorize(options_.authorizer.get(), req.headers, &rpc_.Done());
  req.timeout = HttpMillis(options_.closeTimeout);
  // The connection may not take longer than the whole close: with the defaults, 5 s rather than 10
  // s.
  req.connectTimeout = HttpMillis(std::min(options_.connectTimeout, options_.closeTimeout));
  HttpStreamHandler handler;
  handler.onHead = [](const HttpResponse&) { return false; };
  // 405 means the server ends sessions itself; no answer at all changes nothing either.
  (void)http_.Do(req, nullptr, &handler);
  return OK();
}


// ---- The GET stream ----

std::chrono::nanoseconds StreamableTransport::retryOf(const Cursor& cursor) const {
  // Zero is a real answer from the server and means no wait; only -1 falls back to the option.
  if (cursor.retryMs >= 0) return std::chrono::milliseconds(cursor.retryMs);
  return options_.streamRetry;
}

// head is filled in even when the status is an error, so that get can show it to the authorizer.
// cursor moves only after a stream that was read without a transfer error.
Status StreamableTransport::getOnce(HttpClient& http, const DoneSignal& cancel, std::chrono::nanoseconds timeout,
                                    bool untilResponse, Cursor& cursor, Events& events, HttpResponse& head) {
  HttpRequest req;
  req.method = "GET";
  req.url = url_;
  req.headers = requestHeaders(false);
  bool withSession = hasSession(req.headers);
  if (!cursor.lastID.empty()) req.headers.emplace_back("Last-Event-ID", cursor.lastID);
  if (Status authorized = Authorize(options_.authorizer.get(), req.headers, &cancel); !authorized)
    return authorized.error();
  // readStream passes 0, which sets no limit, since the server's stream may stay open
  // indefinitely; resume passes the time it has left.
  if (timeout.count() > 0) req.timeout = HttpMillis(timeout);
  req.connectTimeout = HttpMillis(options_.connectTimeout);
  req.tcpKeepAlive = true;

  bool stream = false;
  std::string buffer;  // the start of an error reply
  size_t errorSize = 0;
  HttpStreamHandler handler;
  handler.onHead = [&](const HttpResponse& h) {
    head = h;
    if (h.status == 200) {
      stream = StartsWithFoldASCII(h.contentType, "text/event-stream");
      return stream;
    }
    return h.status >= 400;
  };
  handler.onData = [&](std::string_view chunk) {
    if (head.status != 200) {
      errorSize += chunk.size();
      if (buffer.size() <= kMaxQuotedBytes) buffer.append(chunk.substr(0, kMaxQuotedBytes + 1 - buffer.size()));
      return errorSize <= kMaxBodyBytes;
    }
    events.parser.Feed(chunk);
    // A resumed reply is done at its response; the server's own stream reads on whatever it
    // delivers.
    return !(untilResponse && events.delivered);
  };
  auto result = http.Do(req, &cancel, &handler);
  if (!result) {
    // Asks the signal given here, not the correlator: stopStream can end the GET stream while the
    // client stays open.
    if (cancel.IsClosed()) return Error(ErrorKind::kCanceled, "client closed");
    Error failed = result.error().Wrap("event stream failed");
    if (failed.kind() == ErrorKind::kOther) return Error(ErrorKind::kTransport, failed.message());
    return failed;
  }
  if (head.status == 200 && stream) {
    if (!(untilResponse && events.delivered)) events.parser.Finish();
    // A stream that sent no id leaves the old one in place: from "7", a GET that brings nothing is
    // followed by another from "7".
    if (!events.parser.LastEventID().empty()) cursor.lastID = events.parser.LastEventID();
    if (events.parser.Retry() >= 0) cursor.retryMs = events.parser.Retry();
    return OK();
  }
  if (head.status == 200)
    return Error(ErrorKind::kProtocol, "event stream expected, got content type " + JSONString(std::string_view(head.contentType).substr(0, 128)));
  return statusError(head.status, buffer, errorSize, withSession);
}

Status StreamableTransport::get(HttpClient& http, const DoneSignal& cancel, std::chrono::nanoseconds timeout,
                                bool untilResponse, Cursor& cursor, Events& events) {
  // Runs at most twice: the second pass returns its result whatever it is.
  for (bool reauthorized = false;; reauthorized = true) {
    HttpResponse head;
    Status got = getOnce(http, cancel, timeout, untilResponse, cursor, events, head);
    if (got || !options_.authorizer || reauthorized || !RefusesAuthorization(head)) return got;
    auto again = options_.authorizer->Refused(head, &cancel);
    if (!again) return again.error();
    if (!*again) return got;
  }
}

// Only a stream that ended quietly without the response is tried again; a GET that fails ends the
// attempts at once.
Status StreamableTransport::resume(Cursor cursor, std::chrono::steady_clock::time_point deadline,
                                   std::chrono::nanoseconds bound, const DoneSignal& cancel) {
  for (int attempt = 1;; attempt++) {
    // If the wait alone would use up the time, this fails now instead of sleeping: with 0.5 s left
    // and a retry of 1 s, the timeout is immediate.
    auto left = deadline - std::chrono::steady_clock::now();
    // The server asks for this wait; resuming sooner is refused by some.
    if (retryOf(cursor) >= left)
      return Error(ErrorKind::kTimeout, "reply ended without the response, and no resumption is due within " +
                                            FormatDuration(bound));
    if (cancel.WaitFor(retryOf(cursor))) return Error(ErrorKind::kCanceled, "client closed");
    // New for each GET, while cursor carries the last event id and retry time across.
    Events events(*this, options_.maxReplyBytes);
    Status got = get(http_, cancel, deadline - std::chrono::steady_clock::now(), true, cursor, events);
    if (!got) return got.error().Wrap("failed to resume the reply");
    if (events.delivered) return OK();
    if (events.dropped) return Error(ErrorKind::kProtocol, *events.dropped);
    if (attempt == kMaxStreamResumptions)
      return Error(ErrorKind::kProtocol, "reply ended without the response after " +
                                             std::to_string(kMaxStreamResumptions) + " resumptions");
  }
}

void StreamableTransport::startStream() {
  std::lock_guard<std::mutex> lock(streamMu_);
  // stream_ stays joinable after its reader has returned, until stopStream takes it. So a server
  // that answered 405 is not asked again until a new initialize. Under the lock, streamClosed_
  // keeps a late start from leaving a thread behind Close.
  if (streamClosed_ || stream_.joinable()) return;
  DoneSignal stop;
  streamStop_ = stop;
  stream_ = std::thread([this, stop] { readStream(stop); });
}

// Must not run on the reader thread, which would then join itself.
void StreamableTransport::stopStream(bool forGood) {
  std::thread reader;
  {
    std::lock_guard<std::mutex> lock(streamMu_);
    if (forGood) streamClosed_ = true;
    if (streamStop_) streamStop_->Close();
    streamStop_.reset();
    // Taken under the lock but joined outside it, so a slow join does not hold up others. The move
    // leaves stream_ empty: a second stop finds nothing to join, and a later start may open a new
    // stream.
    reader = std::move(stream_);
  }
  // Closing the signal aborts the transfer or the wait before a reopening at once.
  if (reader.joinable()) reader.join();
}

void StreamableTransport::readStream(DoneSignal stop) {
  // Lives across reopenings, so each GET continues after the last event id seen.
  Cursor cursor;
  std::chrono::nanoseconds backoff{0};
  for (bool first = true;; first = false) {
    Events events(*this, options_.maxReplyBytes);
    Status got = get(streamHttp_, stop, std::chrono::nanoseconds(0), false, cursor, events);
    // Comes before any look at the result, so a deliberate stop is not logged as a failure.
    if (stop.IsClosed()) return;
    if (!got) {
      const Error& e = got.error();
      // 405: the server offers no stream (or no longer). A session it has
      // forgotten fails the next request too, whose new session opens a new stream.
      if ((e.kind() == ErrorKind::kHTTPStatus && e.status() == 405) || e.kind() == ErrorKind::kSessionExpired) return;
      // Gives up only if the stream never opened; a failure after that leads to back-off and
      // another try.
      if (first) {
        Log("Warning: No event stream from MCP server '" + serverName_ + "': " + e.message());
        return;
      }
    }
    if (events.dropped) Log("Warning: Dropped from the event stream of MCP server '" + serverName_ + "': " + *events.dropped);
    // A stream that carried something ended as streams do; one that failed or
    // gave nothing waits longer each time.
    if (got && events.count > 0) {
      // Back to the base wait. With 1 s here and the default cap, failures that follow wait 2, 4,
      // 8, 16 and then 30 s.
      backoff = retryOf(cursor);
    } else {
      // A floor, so that a server asking for no wait at all is not asked again at once.
      backoff = std::min(std::max({backoff * 2, retryOf(cursor), kMinReopenWait}), options_.maxStreamBackoff);
    }
    if (stop.WaitFor(backoff)) return;
  }
}

}  // namespace tev
