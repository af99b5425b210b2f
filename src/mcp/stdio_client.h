// An external MCP server run as a child process, speaking JSON-RPC one message
// per line over its standard input and output; its standard error goes to the log.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/lines.h"
#include "mcp/server_config.h"
#include "mcp/types.h"
#include "base/process.h"
#include "base/result.h"
#include "mcp/rpc.h"
#include "mcp/tool_client.h"

namespace tev {

struct MCPStdioOptions {
  // The wait for each response, and the longest the write of one request may take.
  std::chrono::nanoseconds responseTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds killAfter = std::chrono::seconds(5);  // Close's grace period
  size_t maxLineBytes = kMaxLineBytes;  // per line of stdout and stderr, line end included
};

class MCPStdioClient : public ToolClient {
 public:
  MCPStdioClient(std::string serverName, MCPServerConfig config, MCPStdioOptions options = {});
  ~MCPStdioClient() override;

  Status Start();
  // Once the child's output ends or the child exits, every request (waiting or
  // later) fails at once with "MCP server '%s' exited with status %d" or "...
  // killed by signal %d" (then "; last stderr line: %s" when it wrote one), or
  // "MCP server '%s' closed its output" when it lives on without its output.
  // Also sends "notifications/initialized" after a successful initialize.
  Result<InitializeResult> Initialize();
  Result<std::vector<Tool>> ListTools();
  Result<CallToolResult> CallTool(const std::string& name, const json& arguments) override;
  // Always succeeds; repeatable.
  Status Close() override;

  const std::string& serverName() const { return serverName_; }
  pid_t pid() const;

 private:
  std::string serverName_;
  MCPServerConfig config_;
  MCPStdioOptions options_;
  RPCSession session_;
  std::vector<Tool> tools_;
  Status writeLine(const std::string& body);
  Status send(const std::string& body);  // writeLine, its error named as a send's
  Result<json> sendRequest(const std::string& method, const std::optional<std::string>& params);
  void readOutput();
  void readStderr();
  void watch();

  // Child, pipes, reader threads, write lock: private to the implementation.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<MCPStdioClient> NewMCPStdioClient(const std::string& serverName, const MCPServerConfig& config,
                                                  MCPStdioOptions options = {});

}  // namespace tev
