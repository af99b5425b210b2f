// A remote MCP server over Streamable HTTP (offering "2025-11-25", accepting
// back to "2024-11-05"): each message is its own POST, and each response comes
// back in its POST's reply, as one JSON body or as an event stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http.h"
#include "mcp/types.h"
#include "base/result.h"
#include "mcp/rpc.h"
#include "mcp/tool_client.h"

namespace tev {

inline constexpr const char* kStreamableProtocolVersion = "2025-11-25";
// What a server may answer to the offer, newest first.
inline constexpr const char* kAcceptedProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// Same-origin redirects followed for one request.
inline constexpr int kMaxRedirects = 5;

struct MCPHTTPOptions {
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30);  // each exchange, its reply read whole
  std::chrono::nanoseconds closeTimeout = std::chrono::seconds(5);     // the DELETE that ends the session
  size_t maxReplyBytes = kMaxBodyBytes;  // a JSON reply, or one line or one event of an event-stream reply
};

class MCPHTTPClient : public ToolClient {
 public:
  // headers go with every request; their values never appear in an error.
  MCPHTTPClient(std::string serverName, std::string url, std::map<std::string, std::string> headers,
                MCPHTTPOptions options = {});
  ~MCPHTTPClient() override;
  MCPHTTPClient(const MCPHTTPClient&) = delete;
  MCPHTTPClient& operator=(const MCPHTTPClient&) = delete;

  // Opens a session; also sends "notifications/initialized". A server answering a
  // version not in kAcceptedProtocolVersions fails with "unsupported protocol version %s".
  Result<InitializeResult> Initialize();
  // Whether the last Initialize failed because its POST was answered 400, 404 or
  // 405: what a server of the older HTTP+SSE transport answers.
  bool InitializeRejected() const { return initializeRejected_; }
  Result<std::vector<Tool>> ListTools();
  Result<CallToolResult> CallTool(const std::string& name, const json& arguments) override;
  // Fails every request in flight at once with "client closed", then ends the
  // session with a DELETE (bounded by closeTimeout). Always succeeds; repeatable.
  Status Close() override;

  std::string SessionID() const;
  std::string ProtocolVersion() const;

 private:
  enum class Expect { kResponse, kAccepted };
  struct PostState {
    bool initialize = false;     // take the session id from this reply
    bool expired = false;        // set: 404 to a request that carried a session id
    bool rejected = false;       // set: 400, 404 or 405
  };

  Result<json> sendRequest(const std::string& method, const std::optional<std::string>& params);
  Result<InitializeResult> initialize();
  Status reinitialize(const std::string& expiredSession);
  Status notify(const std::string& method);
  Status post(const std::string& body, Expect expect, PostState& state);
  Status readReply(const HttpResponse& head, std::string_view body, bool stream, bool& delivered);
  void take(json message, bool& delivered);
  std::vector<std::pair<std::string, std::string>> requestHeaders() const;

  std::string serverName_;
  std::string url_;
  std::string origin_;  // of url_; empty when url_ does not parse
  std::map<std::string, std::string> headers_;
  MCPHTTPOptions options_;
  HttpClient http_;
  RPCSession session_;
  std::vector<Tool> tools_;
  std::atomic<bool> initializeRejected_{false};
  std::atomic<bool> deleted_{false};

  mutable std::mutex mu_;  // guards the session's id and version
  std::string sessionID_;
  std::string protocolVersion_;
  std::mutex initMu_;  // one re-initialize at a time
};

std::shared_ptr<MCPHTTPClient> NewMCPHTTPClient(const std::string& serverName, const std::string& url,
                                                const std::map<std::string, std::string>& headers,
                                                MCPHTTPOptions options = {});

}  // namespace tev
