/*
 * Keeps what the client needs to talk to a server: address, token, options, a session and a shared
 * queue for events. The request methods return an error at once and leave that state alone, while
 * Close succeeds whether or not Connect was called.
 */
#include "mcp_client.h"

namespace tev {
struct MCPClient::StreamStart {};
struct SSEParser::Lines {};
// The parameter options has been moved from when the session is built, so the timeout is read from
// options_. Members initialise in declaration order, so options_ must stay declared before
// session_.
MCPClient::MCPClient(std::string baseURL, std::string token, MCPClientOptions options)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), options_(std::move(options)),
      session_({"connection closed", "timeout waiting for response"}, options_.responseTimeout),
      sseEvents_(std::make_shared<NotificationQueue>(100)) {}
MCPClient::~MCPClient() = default;
Status MCPClient::Connect() { return Error("not implemented"); }
Status MCPClient::Close() { return OK(); }
Result<InitializeResult> MCPClient::Initialize() { return Error("not implemented"); }
Result<std::vector<Tool>> MCPClient::ListTools() { return Error("not implemented"); }
Result<CallToolResult> MCPClient::CallTool(const std::string&, const json&) { return Error("not implemented"); }
Result<std::vector<Resource>> MCPClient::ListResources() { return Error("not implemented"); }
Status MCPClient::SubscribeResource(const std::string&) { return Error("not implemented"); }
std::shared_ptr<MCPClient> NewMCPClient(const std::string& baseURL, const std::string& token,
                                        MCPClientOptions options) {
  return std::make_shared<MCPClient>(baseURL, token, std::move(options));
}
SSEParser::SSEParser(DispatchFn onEvent, size_t) : onEvent_(std::move(onEvent)) {}
void SSEParser::Feed(std::string_view) {}
void SSEParser::Finish() {}
}  // namespace tev
