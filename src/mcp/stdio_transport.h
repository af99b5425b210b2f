// The stdio transport: an external MCP server run as a child process, speaking
// JSON-RPC one message per line over its standard input and output; its
// standard error goes to the log.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "mcp/client.h"
#include "mcp/rpc.h"
#include "mcp/server_config.h"
#include "mcp/transport.h"
#include "net/lines.h"

namespace tev {

inline constexpr std::chrono::seconds kCloseGrace{5};
inline constexpr std::chrono::seconds kTermGrace{2};

struct StdioOptions {
  // The wait for each response, and the longest the write of one request may take.
  std::chrono::nanoseconds responseTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds maxCallTime = kDefaultMaxCallTime;  // a call kept alive by progress
  // Close's waits: from the end of the child's input to SIGTERM, and from
  // SIGTERM to SIGKILL.
  std::chrono::nanoseconds closeGrace = kCloseGrace;
  std::chrono::nanoseconds termGrace = kTermGrace;
  size_t maxLineBytes = kMaxLineBytes;  // per line of stdout and stderr, line end included
};

class StdioTransport : public Transport {
 public:
  StdioTransport(std::string serverName, MCPServerConfig config, StdioOptions options = {});
  ~StdioTransport() override;

  // Starts the child. Once its output ends or it exits, every request (waiting
  // or later) fails at once with "MCP server '%s' exited with status %d" or "...
  // killed by signal %d" (then "; last stderr line: %s" when it wrote one), or
  // "MCP server '%s' closed its output" when it lives on without its output.
  Status Start() override;
  Status Send(const std::string& message, Outgoing kind) override;
  // Writes within bound; a write has no other exchange to bound.
  Status SendWithin(const std::string& message, Outgoing kind, std::chrono::nanoseconds bound,
                    const DoneSignal* stop) override;
  // Closes the child's input; a child still running after closeGrace gets
  // SIGTERM, and SIGKILL after termGrace more. Always succeeds; repeatable.
  Status Close() override;
  Correlator& correlator() override { return rpc_; }
  const std::string& Name() const override { return serverName_; }

  pid_t pid() const;

 private:
  std::string serverName_;
  MCPServerConfig config_;
  StdioOptions options_;
  Correlator rpc_;
  Status writeLine(const std::string& body, std::chrono::nanoseconds bound);
  void readOutput();
  void readStderr();
  void watch();

  // Child, pipes, reader threads, write lock: private to the implementation.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<MCPClient> NewStdioClient(const std::string& serverName, const MCPServerConfig& config,
                                          StdioOptions options = {});

}  // namespace tev
