/*
 * Keeps a server's name, its configuration and a session whose timeout text names that server.
 * Start and the requests return an error at once; Close succeeds in any state.
 */
#include "mcp_stdio.h"

namespace tev {
struct MCPStdioClient::Impl {};
// The timeout text uses serverName_ because the parameter is already moved from; serverName_ must
// therefore stay declared before session_.
MCPStdioClient::MCPStdioClient(std::string serverName, MCPServerConfig config, MCPStdioOptions options)
    : serverName_(std::move(serverName)), config_(std::move(config)), options_(options),
      session_({"client closed", "timeout waiting for response from " + serverName_}, options.responseTimeout) {}
MCPStdioClient::~MCPStdioClient() = default;
Status MCPStdioClient::Start() { return Error("not implemented"); }
Result<InitializeResult> MCPStdioClient::Initialize() { return Error("not implemented"); }
Result<std::vector<Tool>> MCPStdioClient::ListTools() { return Error("not implemented"); }
Result<CallToolResult> MCPStdioClient::CallTool(const std::string&, const json&) { return Error("not implemented"); }
Status MCPStdioClient::Close() { return OK(); }
// Callers must test for -1: given to kill(), it addresses every process the caller may signal.
pid_t MCPStdioClient::pid() const { return -1; }
std::shared_ptr<MCPStdioClient> NewMCPStdioClient(const std::string& serverName, const MCPServerConfig& config,
                                                  MCPStdioOptions options) {
  return std::make_shared<MCPStdioClient>(serverName, config, options);
}
}  // namespace tev
