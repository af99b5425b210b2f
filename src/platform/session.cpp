#include "platform/session.h"

#include "base/figures.h"
#include "base/format.h"
#include "base/log.h"
#include "mcp/router.h"
#include "mcp/sse_transport.h"
#include "net/url.h"
#include "platform/login.h"

namespace tev {

std::vector<std::string> resourceURIs(const std::vector<Resource>& resources) {
  std::vector<std::string> uris;
  uris.reserve(resources.size());
  for (const auto& r : resources) uris.push_back(r.URI);
  return uris;
}

namespace {

SSEOptions clientOptions(const ReconnectOptions& options) {
  SSEOptions co;
  co.connectTimeout = options.connectTimeout;
  co.streamStatusTimeout = options.streamStatusTimeout;
  co.endpointTimeout = options.endpointTimeout;
  co.requestTimeout = options.requestTimeout;
  co.responseTimeout = options.responseTimeout;
  co.maxCallTime = options.maxCallTime;
  // A shutdown during the attempt ends every wait of the fresh client at once.
  if (options.cancel) co.abort = options.cancel->Done();
  return co;
}

Result<std::string> relogin(const PlatformAccount& account, const ReconnectOptions& options) {
  LoginOptions lo;
  lo.connectTimeout = options.connectTimeout;
  lo.timeout = options.requestTimeout;
  if (options.cancel) lo.cancel = &options.cancel->Done();
  auto token = login(account.url, account.username, account.password, lo);
  if (!token) return token.error().Wrap("failed to re-authenticate");
  return token;
}

struct SubscribedAll {
  size_t listed = 0;
  std::set<std::string> subscribed;
};

// Lists the platform's resources and subscribes to each, with the start-up lines.
Result<SubscribedAll> subscribeAll(MCPClient& client) {
  Log("Subscribing to TEV resources...");
  auto resources = client.ListResources();
  if (!resources) return resources.error();
  const std::vector<std::string> uris = resourceURIs(*resources);
  Log("Available resources: " + FormatList(uris));
  SubscribedAll all;
  all.listed = resources->size();
  // The lines come in list order, each pair as one resource at a time gave it.
  client.SubscribeResources(uris, [&](size_t i, const Status& st) {
    Log("  Subscribed to: " + uris[i]);
    if (!st) {
      Log("Warning: Failed to subscribe to " + uris[i] + ": " + st.error().message());
    } else {
      all.subscribed.insert(uris[i]);
    }
  });
  return all;
}

}  // namespace

Status probeReconnection(const PlatformAccount& account, ToolRouter& router, const ReconnectOptions& options) {
  (void)router.Close();

  auto token = relogin(account, options);
  if (!token) return token.error();
  auto client = NewSSEClient(account.url, *token, clientOptions(options));

  Status st = client->Connect();
  if (!st) {
    (void)client->Close();
    return st.error().Wrap("failed to reconnect to MCP");
  }
  auto init = client->Initialize();
  if (!init) {
    (void)client->Close();
    return init.error().Wrap("failed to initialize MCP on reconnect");
  }
  Log("MCP reconnection requires agent restart - please restart the agent");
  (void)client->Close();
  return Error("MCP reconnection requires agent restart");
}

Result<Resumed> resumeMCP(const PlatformAccount& account, ToolRouter& router, const ReconnectOptions& options) {
  auto token = relogin(account, options);
  if (!token) return token.error();
  auto client = NewSSEClient(account.url, *token, clientOptions(options));
  auto fail = [&client](const Error& e, const char* context) {
    (void)client->Close();
    return e.Wrap(context);
  };

  if (Status st = client->Connect(); !st) return fail(st.error(), "failed to reconnect to MCP");
  if (auto init = client->Initialize(); !init) return fail(init.error(), "failed to initialize MCP on reconnect");
  auto tools = client->ListTools();
  if (!tools) return fail(tools.error(), "failed to list TEV tools on reconnect");
  // Subscribed before the swap: what the platform sends from now on waits in the
  // fresh client's queue until the loop reads it.
  auto resources = subscribeAll(*client);
  if (!resources) return fail(resources.error(), "failed to list resources on reconnect");

  Resumed resumed{tools->size(), resources->listed, std::move(resources->subscribed)};
  router.ReplacePlatform(std::move(client), std::move(*tools));
  return resumed;
}

PlatformSession::PlatformSession(PlatformOptions options) : options_(std::move(options)) {}

Status PlatformSession::Login() {
  const PlatformAccount& account = options_.account;
  Log("Connecting to TEV server at " + WithoutUserInfo(account.url) + "...");
  auto token = login(account.url, account.username, account.password);
  if (!token) return token.error();
  token_ = std::move(*token);
  Log("Successfully authenticated with TEV server");
  return OK();
}

Status PlatformSession::Connect() {
  Log("Connecting to MCP server...");
  // A platform that accepts the stream and never answers it must not hold start-up for ever.
  SSEOptions co;
  co.streamStatusTimeout = options_.reconnect.streamStatusTimeout;
  co.responseTimeout = options_.reconnect.responseTimeout;
  co.maxCallTime = options_.reconnect.maxCallTime;
  client_ = NewSSEClient(options_.account.url, token_, co);
  Status st = client_->Connect();
  SetPlatformConnected(st.ok());
  return st;
}

Status PlatformSession::Initialize() {
  auto init = client_->Initialize();
  if (!init) {
    (void)client_->Close();
    return init.error();
  }
  Log("Connected to MCP server: " + init->ServerInfo.Name + " v" + init->ServerInfo.Version);
  return OK();
}

Status PlatformSession::Subscribe() {
  auto subscribed = subscribeAll(*client_);
  if (!subscribed) return subscribed.error();
  subscriptions_.Reset(std::move(subscribed->subscribed));
  return OK();
}

void PlatformSession::Listen(const CancelToken& root, ToolRouter& router, const EventSink& queueEvent,
                             const std::function<void()>& toolsChanged) {
  const auto reconnectDelay = options_.reconnectDelay;
  ReconnectOptions ro = options_.reconnect;
  ro.cancel = root;
  size_t sinceEmpty = 0;  // items taken since the queue was last found empty
  ResourceFollowUps followUps(router, subscriptions_, queueEvent);
  const NotificationFollowUps hooks = followUps.Hooks();
  struct Ended {
    Heartbeat& h;
    ~Ended() { h.End(); }
  } ended{heartbeat_};
  for (;;) {
    heartbeat_.Beat();
    auto notifications = router.Notifications();
    Select sel;
    std::optional<StreamNotification> item;
    bool closed = false;
    int cancelled = sel.Done(root.Done());
    if (notifications) sel.Recv(*notifications, item, closed);
    int chosen;
    {
      Heartbeat::Waiting waiting(heartbeat_);
      chosen = sel.Wait();
    }
    if (chosen == cancelled) return;
    if (item) {
      TakenNotifications taken = TakeWaiting(*notifications, std::move(*item), queueEvent, hooks);
      sinceEmpty += taken.items;
      if (taken.drained) {
        if (options_.memory) options_.memory->NotificationsDrained(sinceEmpty);
        sinceEmpty = 0;
      }
      continue;
    }
    SetPlatformConnected(false);
    if (options_.resume) {
      if (!resume(root, router, toolsChanged)) return;
      continue;
    }
    SetServiceState(ServiceState::kReconnecting);
    Log("Notification channel closed, attempting to reconnect in " + FormatDuration(reconnectDelay) + "...");
    reportStatus("restart needed, retrying in " + FormatDuration(reconnectDelay));
    Heartbeat::Waiting waiting(heartbeat_);
    if (!SleepFor(reconnectDelay, root.Done())) return;
    Status st = probeReconnection(options_.account, router, ro);
    Log("Reconnection failed: " + st.error().message() + ". Retrying in " + FormatDuration(reconnectDelay) + "...");
  }
}

void PlatformSession::reportStatus(std::string state) const {
  if (options_.status) options_.status(std::move(state));
}

bool PlatformSession::resume(const CancelToken& root, ToolRouter& router, const std::function<void()>& toolsChanged) {
  // Calls to the platform fail at once from here on, instead of waiting for
  // answers that can no longer arrive.
  router.DetachPlatform();
  SetServiceState(ServiceState::kResuming);
  ReconnectOptions ro = options_.reconnect;
  ro.cancel = root;
  Backoff backoff(options_.reconnectDelay, options_.minResumeDelay, options_.maxResumeDelay, options_.jitter);
  auto delay = backoff.Next();
  Log("Notification channel closed, attempting to reconnect in " + FormatDuration(delay) + "...");
  // Each wait here is bounded by the back-off or the platform's time-outs.
  Heartbeat::Waiting waiting(heartbeat_);
  for (;;) {
    reportStatus("resuming in " + FormatDuration(delay));
    if (!SleepFor(delay, root.Done())) return false;
    reportStatus("connecting");
    auto resumed = resumeMCP(options_.account, router, ro);
    if (resumed) {
      reportStatus("listening");
      subscriptions_.Reset(std::move(resumed->subscribed));
      SetPlatformConnected(true);
      CountPlatformResume();
      SetServiceState(ServiceState::kListening);
      if (toolsChanged) toolsChanged();
      Log("MCP connection resumed: " + std::to_string(resumed->tools) + " tools, " +
          std::to_string(resumed->resources) + " resources");
      return true;
    }
    delay = backoff.Next();
    Log("Reconnection failed: " + resumed.error().message() + ". Retrying in " + FormatDuration(delay) + "...");
  }
}

}  // namespace tev
