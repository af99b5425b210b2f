// The platform session's life cycle: the login, the MCP connection and its
// handshake, resource subscription, the notification loop and reconnection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/heartbeat.h"
#include "base/memory.h"
#include "base/result.h"
#include "base/sync.h"
#include "mcp/jsonrpc.h"
#include "mcp/records.h"
#include "mcp/rpc.h"
#include "platform/backoff.h"
#include "platform/follow_ups.h"
#include "platform/notifications.h"

namespace tev {

class MCPClient;
class ToolRouter;

std::vector<std::string> resourceURIs(const std::vector<Resource>& resources);

// Who the agent is on the platform, and where.
struct PlatformAccount {
  std::string url;
  std::string username;
  std::string password;
};

struct ReconnectOptions {
  std::optional<CancelToken> cancel;  // the root token: an attempt ends early at shutdown
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds streamStatusTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds endpointTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds responseTimeout = std::chrono::seconds(30);  // each request's wait; also at start-up
  std::chrono::nanoseconds maxCallTime = kDefaultMaxCallTime;           // a tool call kept alive by progress
};
// What the notification loop does without resume when the stream ends: the
// router closed, then one attempt at a fresh connection that is never put into
// use, for the agent must be restarted; always ends with an error.
Status probeReconnection(const PlatformAccount& account, ToolRouter& router, const ReconnectOptions& options = {});

struct Resumed {
  size_t tools = 0;
  size_t resources = 0;
  std::set<std::string> subscribed;  // the resources whose subscription succeeded
};
// One attempt that resumes the session: login, a fresh platform client connected,
// initialized, its tools and resources listed and every resource subscribed, then
// put into the router in place of the old one. External servers are left alone;
// on error the router is as it was and the fresh client is closed.
Result<Resumed> resumeMCP(const PlatformAccount& account, ToolRouter& router, const ReconnectOptions& options = {});

struct PlatformOptions {
  PlatformAccount account;
  std::chrono::milliseconds reconnectDelay{0};  // before each attempt; the first back-off wait with resume
  bool resume = false;                     // a reconnection puts the new platform connection into use
  ReconnectOptions reconnect;              // its cancel is set by Listen
  std::chrono::nanoseconds minResumeDelay = kMinResumeDelay;
  std::chrono::nanoseconds maxResumeDelay = kMaxResumeDelay;
  std::function<double()> jitter;  // Backoff's random source
  MemoryPolicy* memory = nullptr;  // told when the loop has drained its queue; none if null
  // Told what the loop does when that changes ("listening", "resuming in 4s", "connecting"); none if empty.
  std::function<void(std::string)> status;
};

// The start-up stages that open the platform session and the loop that keeps it,
// all on the main thread. Each stage logs its own lines and returns the error that
// the start-up frame turns into the stage's fatal line.
class PlatformSession {
 public:
  explicit PlatformSession(PlatformOptions options);

  // Logs in; the token stays inside the session.
  Status Login();
  // Builds the platform client with the token and opens its event stream.
  Status Connect();
  // The initialize handshake; the client is closed when it fails.
  Status Initialize();
  // The client of Connect, for the router.
  std::shared_ptr<MCPClient> Client() const { return client_; }

  // Lists the platform's resources and subscribes to each; an error only when the
  // list cannot be fetched.
  Status Subscribe();
  // The resources subscribed in the current session.
  std::set<std::string> Subscribed() const { return subscriptions_.URIs(); }
  // Goes round with the notification loop; waiting while it waits for items or on the platform.
  const Heartbeat& Progress() const { return heartbeat_; }

  // The notification loop, until root is cancelled: every item goes to
  // queueEvent in its order, an ended stream brings reconnection attempts; with
  // resume, a resumed session calls toolsChanged once the router holds the new tools.
  void Listen(const CancelToken& root, ToolRouter& router, const EventSink& queueEvent,
              const std::function<void()>& toolsChanged);

 private:
  // The closed-stream branch with resume: false when a shutdown ended it.
  bool resume(const CancelToken& root, ToolRouter& router, const std::function<void()>& toolsChanged);
  // Tells options_.status, when there is one.
  void reportStatus(std::string state) const;

  const PlatformOptions options_;
  std::string token_;
  std::shared_ptr<MCPClient> client_;
  Subscriptions subscriptions_;
  Heartbeat heartbeat_;
};

}  // namespace tev
