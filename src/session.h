// The platform session's life cycle: the login, the MCP connection and its
// handshake, resource subscription, the notification loop and reconnection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "mcp_types.h"
#include "result.h"
#include "sync.h"

namespace tev {

class Agent;
class MCPClient;
class MCPManager;

struct LoginOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds connectTimeout{0};
  const DoneSignal* cancel = nullptr;  // aborts the exchange (reconnection at shutdown)
};

// The GraphQL endpoint for a base URL: one trailing "/" dropped, "/query" appended
// unless it is there already.
std::string loginEndpoint(const std::string& baseURL);
// The request body of the login mutation.
std::string loginBody(const std::string& email, const std::string& password);
// Exchanges the user's e-mail address and password for a bearer token, which
// from then on is redacted from the log.
Result<std::string> login(const std::string& baseURL, const std::string& username, const std::string& password,
                          const LoginOptions& options = {});

std::vector<std::string> resourceURIs(const std::vector<Resource>& resources);

// Turns one item of the platform's notification queue into an event.
using EventSink = std::function<void(const std::string& uri, const std::string& data)>;
void handleNotification(const EventSink& queueEvent, const std::string& item);
void handleNotification(Agent& agent, const std::string& item);

struct ReconnectOptions {
  std::optional<CancelToken> cancel;  // the root token: an attempt ends early at shutdown
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds endpointTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30);
};
// One reconnection attempt; always ends with an error.
Status reconnectMCP(const Config& cfg, MCPManager& manager, const ReconnectOptions& options = {});

// The start-up stages that open the platform session and the loop that keeps it,
// all on the main thread. Each stage logs its own lines and returns the error that
// the start-up frame turns into the stage's fatal line.
class Session {
 public:
  explicit Session(const Config& cfg);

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
  Status Subscribe(MCPManager& manager);
  // The notification loop, until root is cancelled: items become the agent's
  // events, an ended stream brings reconnection attempts.
  void Listen(const CancelToken& root, MCPManager& manager, Agent& agent);

 private:
  const Config& cfg_;
  std::string token_;
  std::shared_ptr<MCPClient> client_;
};

}  // namespace tev
