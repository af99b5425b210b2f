// The tool router: one merged tool list over the platform's MCP server ("tev")
// and every external server, and the routing of each call to its owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/coalescer.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "mcp/client.h"
#include "mcp/records.h"
#include "mcp/rpc.h"
#include "mcp/server_config.h"
#include "mcp/supervisor.h"
#include "mcp/tool_client.h"

namespace tev {

// The bounds on an external server's peer; tests shorten them.
struct RemoteServerTimeouts {
  std::chrono::nanoseconds connect = std::chrono::seconds(10);  // a remote server's
  // Each request's wait for its answer (TEV_MCP_TIMEOUT), on every transport; also
  // a remote event stream's status and endpoint. A server's own "timeout" replaces it.
  std::chrono::nanoseconds request = std::chrono::seconds(30);
  std::chrono::nanoseconds maxCall = kDefaultMaxCallTime;  // a tool call kept alive by progress
};

// How long the tools of a server that says they changed are left to settle
// before they are listed again: the notifications of one burst give one listing.
constexpr std::chrono::milliseconds kToolsChangedDelay{300};

// External servers started, initialized and listed at once at start-up; the
// rest wait for one of them to finish.
constexpr size_t kMaxParallelServerStarts = 16;
// Whose tool a listed one is: two listed tools may share a name, never a route.
struct ToolRoute {
  std::string server;
  std::string tool;  // the name its server lists it under
  bool platform = false;
};

class ToolRouter {
 public:
  // tevClient may be null (tests): then there are no platform tools or resources.
  explicit ToolRouter(std::shared_ptr<MCPClient> tevClient);
  // Waits for a listing in progress (at most its request's time-out).
  ~ToolRouter();
  ToolRouter(const ToolRouter&) = delete;
  ToolRouter& operator=(const ToolRouter&) = delete;
  // For external servers added afterwards.
  void SetRemoteTimeouts(RemoteServerTimeouts timeouts) { remoteTimeouts_ = timeouts; }
  // The back-off of external servers added afterwards that go away.
  void SetSupervision(Supervision supervision) { supervision_ = supervision; }

  // Starts (or, for a remote entry, connects to), initializes and lists one
  // server and registers its tools as "name.tool". Once registered, a server
  // that goes away is brought back (see SupervisedServer) unless its entry
  // says "restart": false; its tools stay offered meanwhile.
  Status AddExternalServer(const std::string& name, const MCPServerConfig& config);
  // Adds every server of config side by side (kMaxParallelServerStarts at once),
  // warning about each one that fails. The lines and the tools come in the
  // file's order, as if the servers had been added one after another.
  void AddExternalServers(const MCPConfig& config);
  // Registers an already running client with its tools (as listed by it); a null
  // client enters the tools only, so calls to them find no server.
  void RegisterExternal(const std::string& name, std::shared_ptr<ToolClient> client,
                        const std::vector<Tool>& tools);

  Status Initialize();
  // routes, when given, gets each listed tool's route, in the same order.
  std::vector<Tool> ListTools(std::vector<ToolRoute>* routes = nullptr) const;
  // Grows with every change of the list ListTools gives.
  uint64_t ToolsVersion() const { return version_; }
  // By listed name: of tools that share one, the one registered last.
  Result<CallToolResult> CallTool(const std::string& name, const json& arguments) const;
  Result<CallToolResult> CallTool(const ToolRoute& route, const json& arguments) const;
  Status Close();
  std::vector<std::string> GetServerNames() const;
  size_t GetToolCount() const;

  Result<std::vector<Resource>> ListResources() const;
  Status SubscribeResource(const std::string& uri) const;
  // Null while the platform is detached.
  std::shared_ptr<NotificationQueue> Notifications() const;
  // The platform's client in use; null while detached.
  std::shared_ptr<MCPClient> Platform() const { return platform(); }

  // The platform's stream ended: closes its client (calls in flight fail at once)
  // and, until ReplacePlatform, fails every platform call at once. External
  // servers are not touched.
  void DetachPlatform();
  // Puts a fresh, initialized platform client into use with the tools it listed,
  // which replace the platform's earlier ones. Safe while calls are in flight.
  void ReplacePlatform(std::shared_ptr<MCPClient> client, std::vector<Tool> tools);

 private:
  Status addRemoteServer(const std::string& name, const MCPServerConfig& config);
  // Registers client (up and listed) under a supervisor that makes its successors.
  void registerSupervised(SupervisedPeer peer, const MCPServerConfig& config, std::shared_ptr<MCPClient> client,
                          const std::vector<Tool>& tools);
  // A supervised server came back: its client is watched and changed tools replace the old ones.
  void serverBack(const std::string& name, const std::shared_ptr<MCPClient>& client, std::vector<Tool> tools);
  void addPlatformToolsLocked(std::vector<Tool> tools);
  void rebuildRoutesLocked();
  void dropPlatformToolsLocked();
  // Puts the tools and clients of servers in that order, after everything else.
  void orderExternalLocked(const std::vector<std::string>& servers);
  Status closeClients();
  // Lists the tools of client again when it says they changed.
  void watch(const std::string& name, bool isPlatform, const std::shared_ptr<MCPClient>& client);
  void relist(const std::set<std::string>& keys);
  void replaceToolsLocked(const std::string& server, bool isPlatform, std::vector<Tool> tools);
  std::shared_ptr<MCPClient> platform() const;
  Error platformMissing() const;

  RemoteServerTimeouts remoteTimeouts_;
  Supervision supervision_;
  // Closed before the members their threads use go.
  std::vector<std::shared_ptr<SupervisedServer>> supervised_;
  std::shared_ptr<MCPClient> tevClient_;
  bool detached_ = false;
  std::vector<std::pair<std::string, std::shared_ptr<ToolClient>>> externalClients_;
  std::vector<Tool> tools_;
  // Beside each of tools_: who registered it, so the platform's can be replaced.
  struct Origin {
    std::string server;
    std::string original;
    bool platform = false;
  };
  std::vector<Origin> origins_;
  std::map<std::string, std::string> toolToServer_;
  std::map<std::string, std::string> toolToOriginal_;
  // The clients that may say their tools changed, by the key watch gave them.
  std::map<std::string, std::weak_ptr<MCPClient>> listers_;
  std::atomic<uint64_t> version_{0};
  mutable std::shared_mutex mu_;
  // Its thread calls relist, which reads the members above.
  std::shared_ptr<Coalescer> relister_;
};

// Start-up stage for MCP_CONFIG_PATH: loads the file and adds every server,
// warning about each one that fails. An error only when the file cannot be loaded.
Status RegisterExternalServers(ToolRouter& manager, const std::string& path);

}  // namespace tev
