// The process entry: the start-up stages in their fixed order, the platform
// login, resource subscription and notification intake, reconnection, signals
// and shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "mcp_types.h"
#include "result.h"
#include "sync.h"

namespace tev {

class Agent;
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
// Exchanges the user's e-mail address and password for a bearer token.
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

// Runs the agent; returns the process exit status.
int RunAgent();

}  // namespace tev
