// Supervision of one external server: notices that it went away (its child
// exited, its stream ended, its calls cannot reach it), brings a fresh client
// of it up again with a doubling back-off, and meanwhile fails its calls at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "mcp/client.h"
#include "mcp/records.h"
#include "mcp/tool_client.h"

namespace tev {

// The delays between the starts of a server that keeps going away; tests shorten them.
struct Supervision {
  std::chrono::nanoseconds initial = std::chrono::seconds(1);
  std::chrono::nanoseconds max = std::chrono::minutes(5);
  // A run at least this long counts as healthy: the next delay is initial again.
  std::chrono::nanoseconds reset = std::chrono::seconds(60);
};

// initial, doubling up to max; back to initial after a run of at least reset.
class RestartBackoff {
 public:
  explicit RestartBackoff(Supervision s) : s_(s), next_(s.initial) {}
  // The wait before the next start, after a run that lasted ran (zero when the
  // start before failed).
  std::chrono::nanoseconds Next(std::chrono::nanoseconds ran);

 private:
  Supervision s_;
  std::chrono::nanoseconds next_;
};

// What the supervisor knows of the server it keeps up.
struct SupervisedPeer {
  std::string name;
  // A remote server is "unreachable" and "reconnecting"; a child "exits" and is "restarting".
  bool remote = false;
  // Only a failed call tells that a Streamable HTTP server went away: no stream
  // or child of it ends. Then a call failing with kTransport means it is down.
  bool downOnCallFailure = false;
  // false: the going away is logged and the server stays down.
  bool restart = true;
  // A fresh client of the same server, not yet started.
  std::function<std::shared_ptr<MCPClient>()> make;
  // A fresh client is up (started, initialized, listed): runs on the
  // supervisor's thread before calls reach it.
  std::function<void(const std::shared_ptr<MCPClient>&, std::vector<Tool>)> back;
};

class SupervisedServer : public ToolClient {
 public:
  // running: the client registration brought up.
  SupervisedServer(SupervisedPeer peer, Supervision supervision, std::shared_ptr<MCPClient> running);
  ~SupervisedServer() override;
  SupervisedServer(const SupervisedServer&) = delete;
  SupervisedServer& operator=(const SupervisedServer&) = delete;

  // While the server is being brought back: "MCP server '%s' is restarting"
  // (remote: "is reconnecting"), at once, with kTransport.
  Result<CallToolResult> CallTool(const std::string& name, const json& arguments) override;
  // Starts watching, once the router holds the tools: a server back before
  // then would have its tools entered twice. Once only.
  void Start();
  // Prompt in a back-off wait or a start under way; joins the thread; repeatable.
  Status Close() override;

 private:
  void run(std::shared_ptr<MCPClient> client);
  // Waits until client goes away; its reason, or "" once closing.
  std::string awaitGone(const std::shared_ptr<MCPClient>& client);
  // Brings a fresh client up after delay; null once closing.
  std::shared_ptr<MCPClient> bringBack(RestartBackoff& backoff, std::chrono::nanoseconds delay);
  Result<std::vector<Tool>> start(MCPClient& client);

  SupervisedPeer peer_;
  Supervision supervision_;
  DoneSignal stop_;
  std::mutex mu_;
  std::shared_ptr<MCPClient> first_;    // handed to the thread by Start
  std::shared_ptr<MCPClient> client_;   // null while the server is being brought back
  std::shared_ptr<MCPClient> attempt_;  // a fresh client being started, for Close to end
  DoneSignal down_;                     // closed by a call that could not reach client_
  std::string downWhy_;
  bool closed_ = false;
  std::mutex closeMu_;  // Close against Close
  std::thread thread_;
};

}  // namespace tev
