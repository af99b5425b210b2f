// The HTTP with server-sent events transport (MCP "2024-11-05"), the platform's:
// one GET opens the event stream; messages are POSTed to the announced endpoint
// and their responses come back on the stream, matched by id in the correlator.
#pragma once

#include <atomic>
#include <chrono>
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
#include "net/sse.h"

namespace tev {

// The platform's stream lives at its base URL with "/mcp" appended; a remote
// server's stream URL is configured whole.
enum class StreamURL { kAppendMCP, kAsGiven };

// When the stream ends, the platform's requests still wait for their time-out
// (a reconnection replaces the client); a remote server's fail at once.
enum class StreamEnd { kKeepRequests, kFailRequests };

struct SSEOptions {
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30);   // each POST exchange
  std::chrono::nanoseconds responseTimeout = std::chrono::seconds(30);  // waiting on the stream
  std::chrono::nanoseconds maxCallTime = kDefaultMaxCallTime;           // a call kept alive by progress
  std::chrono::nanoseconds endpointTimeout = std::chrono::seconds(10);  // Start's wait
  std::chrono::nanoseconds connectTimeout{0};                           // TCP/TLS set-up; 0 = libcurl's
  std::chrono::nanoseconds streamStatusTimeout = std::chrono::seconds(30);  // Start's wait for the stream's status; 0 = none
  // When set, closing it aborts Start (and its stream) like Close does.
  std::optional<DoneSignal> abort;
  StreamURL streamURL = StreamURL::kAppendMCP;
  StreamEnd streamEnd = StreamEnd::kKeepRequests;
  // Sent with the stream's GET and every POST (a remote server's credentials).
  std::vector<std::pair<std::string, std::string>> headers;
  // What the log calls the peer.
  std::string serverName = "platform";
  // Set: the stream's GET and every POST carry its Authorization value, and
  // one it refused goes once more when it has a new one.
  std::shared_ptr<Authorizer> authorizer;
};

class SSETransport : public Transport {
 public:
  SSETransport(std::string baseURL, std::string token, SSEOptions options = {});
  ~SSETransport() override;
  SSETransport(const SSETransport&) = delete;
  SSETransport& operator=(const SSETransport&) = delete;

  // Opens the stream, starts the reader and waits for the "endpoint" event. The
  // stream's messages that are not responses go to the inbox, parsed (but the
  // first, normally the "endpoint" event, is taken here instead).
  Status Start() override;
  Status Send(const std::string& message, Outgoing kind) override;
  // The POST only hands the message over: bound shortens its exchange, never lengthens it.
  Status SendWithin(const std::string& message, Outgoing kind, std::chrono::nanoseconds bound,
                    const DoneSignal* stop) override;
  // Repeatable, from any thread: ends the stream read at once and fails every
  // waiting request (a POST in flight included) with "connection closed".
  Status Close() override;
  Correlator& correlator() override { return rpc_; }
  const std::string& Name() const override { return options_.serverName; }

  const std::string& messageEndpoint() const { return messageEndpoint_; }

 private:
  struct StreamStart {
    long status = 0;
    std::optional<Error> error;  // the GET failed before its status was known
  };

  Result<std::string> messageURL() const;
  // One POST of body; refusal: the reply, when the authorizer should hear of it.
  Status postOnce(const std::string& body, std::chrono::nanoseconds bound, std::optional<HttpResponse>& refusal);
  void readSSE(HttpRequest req);
  void dispatch(std::string_view event, std::string_view data, SSEParser& parser);

  std::string baseURL_;
  std::string token_;
  SSEOptions options_;
  HttpClient httpClient_;
  HttpClient sseClient_;
  Correlator rpc_;
  Queue<std::string> endpoint_{1};  // the first item the reader hands on
  bool handedFirst_ = false;        // reader thread only
  std::string messageEndpoint_;
  // The message URL (or why there is none), fixed once Start knows the endpoint.
  std::optional<Result<std::string>> messageURL_;

  DoneSignal streamStop_;  // closed by Close: aborts the stream transfer
  CallbackID abortCallback_ = 0;
  std::mutex doneMu_;  // Close against Start starting the reader
  std::thread reader_;
  Queue<StreamStart> start_{1};  // the reader tells Start how the GET began
};

// An MCP client over this transport whose notifications are queued: the platform's,
// and a remote server's of the older transport.
std::shared_ptr<MCPClient> NewSSEClient(const std::string& baseURL, const std::string& token,
                                        SSEOptions options = {});

}  // namespace tev
