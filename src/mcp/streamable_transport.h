// The Streamable HTTP transport of a remote MCP server (offering "2025-11-25",
// accepting back to "2024-11-05"): each message is its own POST, and each
// response comes back in its POST's reply, as one JSON body or as an event
// stream (resumed by a GET when it ends early); the server's own messages come
// on the GET stream it may offer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "mcp/authorizer.h"
#include "mcp/client.h"
#include "mcp/rpc.h"
#include "mcp/transport.h"
#include "net/http.h"

namespace tev {

inline constexpr const char* kStreamableProtocolVersion = "2025-11-25";
// What a server may answer to the offer, newest first.
inline constexpr const char* kAcceptedProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// Same-origin redirects followed for one request.
inline constexpr int kMaxRedirects = 5;
// GETs that may resume one request's event stream that ended before its response.
inline constexpr int kMaxStreamResumptions = 3;

struct StreamableOptions {
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);
  // Each exchange, its reply read whole; a call kept alive by progress is
  // bounded by maxCallTime instead, and waits requestTimeout between progress.
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds maxCallTime = kDefaultMaxCallTime;
  std::chrono::nanoseconds closeTimeout = std::chrono::seconds(5);     // the DELETE that ends the session
  size_t maxReplyBytes = kMaxBodyBytes;  // a JSON reply, or one line or one event of an event-stream reply
  // The wait before resuming or reopening an event stream whose server sent no
  // "retry:" field; the server's own stream doubles it after each failed
  // reopening, up to maxStreamBackoff.
  std::chrono::nanoseconds streamRetry = std::chrono::seconds(1);
  std::chrono::nanoseconds maxStreamBackoff = std::chrono::seconds(30);
  // Set: every request carries its Authorization value, and a request it
  // refused goes once more when it has a new one.
  std::shared_ptr<Authorizer> authorizer;
};

class StreamableTransport : public Transport {
 public:
  // headers go with every request; their values never appear in an error.
  StreamableTransport(std::string serverName, std::string url, std::map<std::string, std::string> headers,
                      StreamableOptions options = {});
  ~StreamableTransport() override;
  StreamableTransport(const StreamableTransport&) = delete;
  StreamableTransport& operator=(const StreamableTransport&) = delete;

  // Nothing to open: the session begins with the initialize request.
  Status Start() override { return OK(); }
  // A 404 to a message that named the session, or a 400 whose body names the
  // session, fails with kSessionExpired. A notification or an answer to the
  // server's request expects 202. A request's event stream that ends after an
  // event id but before the response is resumed by a GET with Last-Event-ID,
  // after the stream's retry time, at most kMaxStreamResumptions times within
  // requestTimeout. The notification after an accepted initialize also opens
  // the server's GET stream (405: none), which is reopened with back-off when
  // it ends; a new initialize ends the old one first.
  Status Send(const std::string& message, Outgoing kind) override;
  Status SendWithin(const std::string& message, Outgoing kind, std::chrono::nanoseconds bound,
                    const DoneSignal* stop) override;
  // Fails every request in flight at once with "client closed", ends the GET
  // stream (its reader joined), then ends the session with a DELETE (bounded by
  // closeTimeout). Always succeeds; repeatable.
  Status Close() override;
  Correlator& correlator() override { return rpc_; }
  const std::string& Name() const override { return serverName_; }

  std::string_view OfferedVersion() const override { return kStreamableProtocolVersion; }
  // A server answering a version not in kAcceptedProtocolVersions fails with
  // "unsupported protocol version %s".
  Status Accept(const InitializeResult& result) override;

  std::string SessionID() const;
  std::string ProtocolVersion() const;

 private:
  enum class Expect { kResponse, kAccepted };
  struct Events;
  // Where a stream got to: what a GET resuming it needs.
  struct Cursor {
    std::string lastID;
    long long retryMs = -1;  // the server's "retry:", -1 when it gave none
  };

  Status post(const std::string& body, Expect expect, bool initialize, std::chrono::nanoseconds bound,
              const DoneSignal* stop);
  // One GET of the event stream from cursor.lastID, read until it ends, or until
  // a response arrived when untilResponse; cursor moves on with the stream.
  Status get(HttpClient& http, const DoneSignal& cancel, std::chrono::nanoseconds timeout, bool untilResponse,
             Cursor& cursor, Events& events);
  // One such GET; head: the reply's status and headers, for the authorizer.
  Status getOnce(HttpClient& http, const DoneSignal& cancel, std::chrono::nanoseconds timeout, bool untilResponse,
                 Cursor& cursor, Events& events, HttpResponse& head);
  // Within bound, the POST's own (deadline: when it ends); cancel ends it at once.
  Status resume(Cursor cursor, std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds bound,
                const DoneSignal& cancel);
  // bytes: the size the message was read in, for the caller's bounds.
  void take(json message, bool& delivered, size_t bytes);
  std::vector<std::pair<std::string, std::string>> requestHeaders(bool post = true) const;
  std::chrono::nanoseconds retryOf(const Cursor& cursor) const;

  void startStream();
  // Ends the GET stream and joins its reader; forGood: no stream opens again.
  void stopStream(bool forGood);
  void readStream(DoneSignal stop);

  std::string serverName_;
  std::string url_;
  std::string origin_;  // of url_; empty when url_ does not parse
  std::map<std::string, std::string> headers_;
  StreamableOptions options_;
  HttpClient http_;
  Correlator rpc_;
  std::atomic<bool> deleted_{false};
  // Set by Accept: the initialized notification that follows opens the GET stream.
  std::atomic<bool> streamWanted_{false};

  HttpClient streamHttp_;  // the GET stream's transfer, apart from the requests' pool
  std::mutex streamMu_;    // the GET stream's start against its stop
  bool streamClosed_ = false;
  std::optional<DoneSignal> streamStop_;
  std::thread stream_;

  mutable std::mutex mu_;  // guards the session's id and version
  std::string sessionID_;
  std::string protocolVersion_;
};

// Whether an initialize failed because its POST was answered 400, 404 or 405:
// what a server of the older HTTP+SSE transport answers.
bool RefusedByOlderTransport(const Error& initializeError);

std::shared_ptr<MCPClient> NewStreamableClient(const std::string& serverName, const std::string& url,
                                               const std::map<std::string, std::string>& headers,
                                               StreamableOptions options = {});

}  // namespace tev
