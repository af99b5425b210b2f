// The platform session's life cycle: the login, the MCP connection and its
// handshake, resource subscription, the notification loop and reconnection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "mcp/records.h"
#include "mcp/sse_transport.h"
#include "base/result.h"
#include "base/sync.h"

namespace tev {

class Agent;
class MCPClient;
class ToolRouter;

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
// The token in the login reply's body, or why there is none ("failed to parse
// response: %w", "login failed: %s", "no token received").
Result<std::string> loginToken(std::string_view body);

std::vector<std::string> resourceURIs(const std::vector<Resource>& resources);

// Turns one item of the platform's notification queue into an event, after a
// warning for the notifications dropped right before it.
using EventSink = std::function<void(std::string uri, std::string data)>;
void handleNotification(const EventSink& queueEvent, StreamNotification item);
void handleNotification(Agent& agent, StreamNotification item);
// The same for one message text.
void handleNotification(const EventSink& queueEvent, const std::string& item);

// The notification intake: turns the items of the platform's notification queue
// into events in the order the stream's reader handed them over, whichever
// thread took them. The notification loop takes them, and so may the agent's
// worker while it is idle, which spares an event the hop through the loop's thread.
class Intake {
 public:
  explicit Intake(EventSink queueEvent);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Takes in first, which the calling thread received from queue, then up to
  // kIntakeBatch - 1 more that wait in it, their log lines written together.
  void TakeWaiting(NotificationQueue& queue, StreamNotification first);
  // Takes in only this item.
  void Take(StreamNotification item);

  // One call of TakeWaiting takes in at most this many items.
  static constexpr size_t kIntakeBatch = 4096;
  // How long an item waits for the one before it.
  static constexpr std::chrono::milliseconds kIntakeTurnTimeout{1000};

 private:
  // Waits until every item handed over before item is taken in, then takes it in.
  void inTurn(std::unique_lock<std::mutex>& lock, StreamNotification item);
  bool isTurnOf(const StreamNotification& item) const;

  const EventSink queueEvent_;
  std::mutex mu_;  // held while an item is taken in, log lines included
  std::condition_variable turn_;
  size_t sinceEmpty_ = 0;  // items taken since the queue was last found empty
};

struct ReconnectOptions {
  std::optional<CancelToken> cancel;  // the root token: an attempt ends early at shutdown
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds streamStatusTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds endpointTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds responseTimeout = std::chrono::seconds(30);
};
// One reconnection attempt that never puts its connection into use; always ends
// with an error.
Status reconnectMCP(const Config& cfg, ToolRouter& manager, const ReconnectOptions& options = {});

struct Resumed {
  size_t tools = 0;
  size_t resources = 0;
};
// One attempt that resumes the session: login, a fresh platform client connected,
// initialized, its tools and resources listed and every resource subscribed, then
// put into the router in place of the old one. External servers are left alone;
// on error the router is as it was and the fresh client is closed.
Result<Resumed> resumeMCP(const Config& cfg, ToolRouter& manager, const ReconnectOptions& options = {});

// The waits between resume attempts: the configured delay, then twice the one
// before, within [floor, cap], each less up to a tenth of itself as jitter (whole
// milliseconds, never below floor). A fresh Backoff starts again from the delay.
class Backoff {
 public:
  // random yields a fraction in [0, 1); by default a per-thread generator's.
  Backoff(std::chrono::nanoseconds delay, std::chrono::nanoseconds floor, std::chrono::nanoseconds cap,
          std::function<double()> random = nullptr);
  std::chrono::nanoseconds Next();

 private:
  std::chrono::nanoseconds nominal_;
  std::chrono::nanoseconds floor_;
  std::chrono::nanoseconds cap_;
  std::function<double()> random_;
};

constexpr std::chrono::nanoseconds kMinResumeDelay = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kMaxResumeDelay = std::chrono::minutes(5);

struct PlatformSessionOptions {
  ReconnectOptions reconnect;  // its cancel is set by Listen
  std::chrono::nanoseconds minResumeDelay = kMinResumeDelay;
  std::chrono::nanoseconds maxResumeDelay = kMaxResumeDelay;
  std::function<double()> jitter;  // Backoff's random source
};

// The start-up stages that open the platform session and the loop that keeps it,
// all on the main thread. Each stage logs its own lines and returns the error that
// the start-up frame turns into the stage's fatal line.
class PlatformSession {
 public:
  explicit PlatformSession(const Config& cfg, PlatformSessionOptions options = {});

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

  // The notification loop, until root is cancelled: items go to queueEvent, an
  // ended stream brings reconnection attempts; with TEV_MCP_RESUME, a resumed
  // session calls toolsChanged once the router holds the new tools.
  void Listen(const CancelToken& root, ToolRouter& manager, const EventSink& queueEvent,
              const std::function<void()>& toolsChanged);
  void Listen(const CancelToken& root, ToolRouter& manager, Intake& intake, const std::function<void()>& toolsChanged);

 private:
  // The closed-stream branch with resume: false when a shutdown ended it.
  bool resume(const CancelToken& root, ToolRouter& manager, const std::function<void()>& toolsChanged);

  const Config& cfg_;
  PlatformSessionOptions options_;
  std::string token_;
  std::shared_ptr<MCPClient> client_;
};

}  // namespace tev
