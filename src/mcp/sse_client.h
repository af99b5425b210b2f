// The platform's MCP client: HTTP with server-sent events (MCP "2024-11-05").
// One GET opens the event stream; requests are POSTed to the announced endpoint and
// their responses come back on the stream, matched by id in the shared RPCSession.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/lines.h"
#include "mcp/types.h"
#include "base/result.h"
#include "mcp/rpc.h"
#include "base/sync.h"
#include "mcp/tool_client.h"

namespace tev {

using NotificationQueue = Queue<StreamNotification>;

// The hand-over from the stream's reader to the notification intake is bounded by
// what its items weigh: each its size on the stream plus this much for the record.
constexpr size_t kMaxWaitingNotificationBytes = 16 * 1024 * 1024;
constexpr size_t kNotificationRecordBytes = 64;

// The platform's stream lives at its base URL with "/mcp" appended; a remote
// server's stream URL is configured whole.
enum class StreamURL { kAppendMCP, kAsGiven };

// When the stream ends, the platform's requests still wait for their time-out
// (a reconnection replaces the client); a remote server's fail at once.
enum class StreamEnd { kKeepRequests, kFailRequests };

class SSEParser;

struct MCPClientOptions {
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30);   // each POST exchange
  std::chrono::nanoseconds responseTimeout = std::chrono::seconds(30);  // waiting on the stream
  std::chrono::nanoseconds endpointTimeout = std::chrono::seconds(10);  // Connect's wait
  std::chrono::nanoseconds connectTimeout{0};                           // TCP/TLS set-up; 0 = libcurl's
  std::chrono::nanoseconds streamStatusTimeout = std::chrono::seconds(30);  // Connect's wait for the stream's status; 0 = none
  // When set, closing it aborts Connect (and its stream) like Close does.
  std::optional<DoneSignal> abort;
  StreamURL streamURL = StreamURL::kAppendMCP;
  StreamEnd streamEnd = StreamEnd::kKeepRequests;
  // Sent with the stream's GET and every POST (a remote server's credentials).
  std::vector<std::pair<std::string, std::string>> headers;
};

class MCPClient : public ToolClient {
 public:
  MCPClient(std::string baseURL, std::string token, MCPClientOptions options = {});
  ~MCPClient() override;
  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;

  // Opens the stream, starts the reader and waits for the "endpoint" event.
  Status Connect();
  // Items: the stream's messages that are not responses, parsed (the first item,
  // normally the "endpoint" event, is taken by Connect instead). Never blocks the
  // reader: when the waiting items would weigh more than
  // kMaxWaitingNotificationBytes, a message is dropped and counted in the
  // DroppedBefore of the next item (or of an empty last item when the stream
  // ends). Closed when the stream ends.
  std::shared_ptr<NotificationQueue> Notifications() const { return sseEvents_; }
  // Repeatable, from any thread: ends the stream read at once and fails every
  // waiting request (a POST in flight included) with "connection closed".
  Status Close() override;

  // Also sends "notifications/initialized" after a successful initialize.
  Result<InitializeResult> Initialize();
  Result<std::vector<Tool>> ListTools();
  Result<CallToolResult> CallTool(const std::string& name, const json& arguments) override;
  Result<std::vector<Resource>> ListResources();
  Status SubscribeResource(const std::string& uri);

  const std::string& messageEndpoint() const { return messageEndpoint_; }
  RPCSession& session() { return session_; }

 private:
  struct StreamStart {
    long status = 0;
    std::optional<Error> error;  // the GET failed before its status was known
  };

  Result<json> sendRequest(const std::string& method, const std::optional<std::string>& params);
  Status post(const std::string& body);
  Result<std::string> messageURL() const;
  void readSSE(HttpRequest req);
  void dispatch(std::string_view event, std::string_view data, SSEParser& parser);
  void handOver(StreamNotification item);

  std::string baseURL_;
  std::string token_;
  MCPClientOptions options_;
  HttpClient httpClient_;
  HttpClient sseClient_;
  RPCSession session_;  // ids, pending table, done signal
  std::shared_ptr<NotificationQueue> sseEvents_;
  Queue<std::string> endpoint_{1};  // the first item the reader hands on
  bool handedFirst_ = false;        // reader thread only
  size_t dropped_ = 0;              // reader thread only: the current run of drops
  const uint64_t stream_;           // this client's stream among the process's streams
  uint64_t nextSeq_ = 0;            // reader thread only: the next item's number
  std::string messageEndpoint_;
  // The message URL (or why there is none), fixed once Connect knows the endpoint.
  std::optional<Result<std::string>> messageURL_;
  std::vector<Tool> tools_;

  DoneSignal streamStop_;  // closed by Close: aborts the stream transfer
  CallbackID abortCallback_ = 0;
  std::mutex doneMu_;  // Close against Connect starting the reader
  std::thread reader_;
  Queue<StreamStart> start_{1};  // the reader tells Connect how the GET began
};

// The builder under the name the rest of the agent knows.
std::shared_ptr<MCPClient> NewMCPClient(const std::string& baseURL, const std::string& token,
                                        MCPClientOptions options = {});

// The most data one stream event may gather; more drops the event.
inline constexpr size_t kMaxEventDataBytes = 16 * 1024 * 1024;

// Framing of a server-sent event stream: feed bytes, get (event name, data)
// dispatches. Knows nothing of transports.
class SSEParser {
 public:
  using DispatchFn = std::function<void(std::string_view event, std::string_view data)>;
  // Says what was dropped: "event \"%s\": its data exceeds the limit of %d
  // bytes (at least %d bytes)".
  using DropFn = std::function<void(const std::string& what)>;
  explicit SSEParser(DispatchFn onEvent, size_t maxLine = kMaxLineBytes, size_t maxData = kMaxEventDataBytes,
                     DropFn onDrop = nullptr);
  SSEParser(const SSEParser&) = delete;
  SSEParser& operator=(const SSEParser&) = delete;

  void Feed(std::string_view chunk);
  // End of stream: a last line without a line feed still counts.
  void Finish();
  // A block with data but no event line dispatches under this name (the
  // event-stream standard's "message"); by default such a block is ignored.
  void SetDefaultEvent(std::string name) { defaultEvent_ = std::move(name); }
  // Lines skipped for being over the bound.
  size_t Overflows() const { return overflows_; }
  // Only inside the dispatch: its data is read and no longer needed, so a large
  // event's buffer is given back now, before the handler goes on.
  void ReleaseData();
  // Memory held between events; a large event's is given back when it ends.
  size_t HeldBytes() const { return eventData_.Capacity() + lines_.HeldBytes(); }

 private:
  void line(std::string_view l);
  void endEvent();

  DispatchFn onEvent_;
  DropFn onDrop_;
  size_t maxData_;
  std::string eventType_;
  std::string defaultEvent_;
  bool sawData_ = false;
  ByteBuffer eventData_;
  size_t dataStart_ = 0;  // the data begins here in eventData_
  // The event's data went over maxData_ (dataSeen_ counts it): it is dropped at its end.
  bool dropping_ = false;
  size_t dataSeen_ = 0;
  size_t overflows_ = 0;
  LineSplitter lines_;  // the bounded framing shared with the stdio transport
};

// s without white space (ASCII and the Unicode spaces) at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace tev
