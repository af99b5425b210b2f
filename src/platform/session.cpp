#include "platform/session.h"

#include <algorithm>

#include "agent/agent.h"
#include "base/format.h"
#include "net/http.h"
#include "net/url.h"
#include "base/json.h"
#include "base/log.h"
#include "mcp/sse_client.h"
#include "mcp/router.h"
#include "base/process.h"

namespace tev {
namespace {

constexpr const char* kLoginDocument =
    "\n"
    "\t\tmutation Login($email: String!, $password: String!) {\n"
    "\t\t\tlogin(email: $email, password: $password) {\n"
    "\t\t\t\ttoken\n"
    "\t\t\t\tuser {\n"
    "\t\t\t\t\tid\n"
    "\t\t\t\t\temail\n"
    "\t\t\t\t}\n"
    "\t\t\t}\n"
    "\t\t}";

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The answer's shape; a member of the wrong kind fails the decode.
Status decodeLoginAnswer(const json& j, std::string& token, std::string& firstError, bool& hasErrors) {
  auto wrongKind = [](const char* where, const char* want) {
    return Error(std::string("json: cannot unmarshal into field ") + where + " of type " + want);
  };
  if (j.is_null()) return OK();
  if (!j.is_object()) return wrongKind("response", "object");
  auto data = j.find("data");
  if (data != j.end() && !data->is_null()) {
    if (!data->is_object()) return wrongKind("data", "object");
    auto lg = data->find("login");
    if (lg != data->end() && !lg->is_null()) {
      if (!lg->is_object()) return wrongKind("data.login", "object");
      auto tok = lg->find("token");
      if (tok != lg->end() && !tok->is_null()) {
        if (!tok->is_string()) return wrongKind("data.login.token", "string");
        token = tok->get<std::string>();
      }
      auto user = lg->find("user");
      if (user != lg->end() && !user->is_null()) {
        if (!user->is_object()) return wrongKind("data.login.user", "object");
        for (const char* k : {"id", "email"}) {
          auto v = user->find(k);
          if (v != user->end() && !v->is_null() && !v->is_string())
            return wrongKind(k == std::string("id") ? "data.login.user.id" : "data.login.user.email", "string");
        }
      }
    }
  }
  auto errors = j.find("errors");
  if (errors != j.end() && !errors->is_null()) {
    if (!errors->is_array()) return wrongKind("errors", "array");
    for (const auto& e : *errors) {
      if (e.is_null()) {
        if (!hasErrors) firstError.clear();
        hasErrors = true;
        continue;
      }
      if (!e.is_object()) return wrongKind("errors", "object");
      std::string message;
      auto m = e.find("message");
      if (m != e.end() && !m->is_null()) {
        if (!m->is_string()) return wrongKind("errors.message", "string");
        message = m->get<std::string>();
      }
      if (!hasErrors) firstError = message;
      hasErrors = true;
    }
  }
  return OK();
}

}  // namespace

std::string loginEndpoint(const std::string& baseURL) {
  std::string url = baseURL;
  if (!url.empty() && url.back() == '/') url.pop_back();
  if (url.size() >= 6 && endsWith(url, "/query")) return url;
  return url + "/query";
}

std::string loginBody(const std::string& email, const std::string& password) {
  std::string body = "{\"query\":";
  AppendJSONString(body, kLoginDocument);
  body.append(",\"variables\":{\"email\":");
  AppendJSONString(body, email);
  body.append(",\"password\":");
  AppendJSONString(body, password);
  body.append("}}");
  return body;
}

Result<std::string> login(const std::string& baseURL, const std::string& username, const std::string& password,
                          const LoginOptions& options) {
  std::string endpoint = loginEndpoint(baseURL);
  auto parsed = ParseURL(endpoint);
  if (!parsed) return parsed.error().Wrap("failed to create request");

  HttpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = loginBody(username, password);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout);
  req.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.connectTimeout);
  HttpClient http;
  auto resp = http.Do(req, options.cancel);
  if (!resp) return resp.error().Wrap("request failed");

  auto token = loginToken(resp->body);
  if (!token) {
    if (token.error().message().rfind("login failed: ", 0) == 0) return token.error();
    // An answer that is not the one expected is mostly a wrong TEV_URL: say what came back from where.
    return Error(token.error().message() + ReplyDetails(*resp, endpoint));
  }
  AddLogSecret(*token);
  return token;
}

Result<std::string> loginToken(std::string_view body) {
  auto answer = ParseFirstJSON(body);
  if (!answer) return answer.error().Wrap("failed to parse response");
  std::string token, firstError;
  bool hasErrors = false;
  Status st = decodeLoginAnswer(*answer, token, firstError, hasErrors);
  if (!st) return st.error().Wrap("failed to parse response");
  if (hasErrors) return Error("login failed: " + CutText(firstError, kMaxQuotedBytes));
  if (token.empty()) return Error("no token received");
  return token;
}

std::vector<std::string> resourceURIs(const std::vector<Resource>& resources) {
  std::vector<std::string> uris;
  uris.reserve(resources.size());
  for (const auto& r : resources) uris.push_back(r.URI);
  return uris;
}

void handleNotification(const EventSink& queueEvent, StreamNotification item) {
  if (item.DroppedBefore > 0)
    Log("Warning: dropped " + std::to_string(item.DroppedBefore) + " notification(s): more than " +
        std::to_string(kMaxWaitingNotificationBytes >> 20) + " MiB of notifications were waiting");
  if (item.Invalid) {
    Log("Failed to parse notification: " + item.Invalid->message());
    return;
  }
  if (item.Update) {
    Log("Received event from " + item.Update->URI);
    queueEvent(std::move(item.Update->URI), std::move(item.Update->Text));
    return;
  }
  JSONRPCNotification note;
  Status st = Decode(std::move(item.Message), note);
  if (!st) {
    Log("Failed to parse notification: " + st.error().message());
    return;
  }
  if (note.Method != "notifications/resources/updated") return;
  json& params = note.Params;
  if (!params.is_object()) {
    Log("Invalid notification params");
    return;
  }
  std::string uri;
  auto u = params.find("uri");
  if (u != params.end() && u->is_string()) uri = std::move(u->get_ref<std::string&>());
  auto contents = params.find("contents");
  if (contents == params.end() || !contents->is_object()) {
    Log("Invalid notification contents");
    return;
  }
  std::string text;
  auto t = contents->find("text");
  if (t != contents->end() && t->is_string()) text = std::move(t->get_ref<std::string&>());
  Log("Received event from " + uri);
  queueEvent(std::move(uri), std::move(text));
}

void handleNotification(const EventSink& queueEvent, const std::string& item) {
  handleNotification(queueEvent, ParseStreamNotification(item));
}

void handleNotification(Agent& agent, StreamNotification item) {
  handleNotification([&agent](std::string uri, std::string data) { agent.QueueEvent(std::move(uri), std::move(data)); },
                     std::move(item));
}

namespace {

MCPClientOptions clientOptions(const ReconnectOptions& options) {
  MCPClientOptions co;
  co.connectTimeout = options.connectTimeout;
  co.streamStatusTimeout = options.streamStatusTimeout;
  co.endpointTimeout = options.endpointTimeout;
  co.requestTimeout = options.requestTimeout;
  co.responseTimeout = options.responseTimeout;
  // A shutdown during the attempt ends every wait of the fresh client at once.
  if (options.cancel) co.abort = options.cancel->Done();
  return co;
}

Result<std::string> relogin(const Config& cfg, const ReconnectOptions& options) {
  LoginOptions lo;
  lo.connectTimeout = options.connectTimeout;
  lo.timeout = options.requestTimeout;
  if (options.cancel) lo.cancel = &options.cancel->Done();
  auto token = login(cfg.TEVURL, cfg.TEVUsername, cfg.TEVPassword, lo);
  if (!token) return token.error().Wrap("failed to re-authenticate");
  return token;
}

// Lists the platform's resources and subscribes to each, with the start-up lines.
Result<size_t> subscribeAll(MCPClient& client) {
  Log("Subscribing to TEV resources...");
  auto resources = client.ListResources();
  if (!resources) return resources.error();
  Log("Available resources: " + FormatList(resourceURIs(*resources)));
  for (const auto& r : *resources) {
    Log("  Subscribed to: " + r.URI);
    Status st = client.SubscribeResource(r.URI);
    if (!st) Log("Warning: Failed to subscribe to " + r.URI + ": " + st.error().message());
  }
  return resources->size();
}

}  // namespace

Status reconnectMCP(const Config& cfg, ToolRouter& manager, const ReconnectOptions& options) {
  (void)manager.Close();

  auto token = relogin(cfg, options);
  if (!token) return token.error();
  auto client = NewMCPClient(cfg.TEVURL, *token, clientOptions(options));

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

Result<Resumed> resumeMCP(const Config& cfg, ToolRouter& manager, const ReconnectOptions& options) {
  auto token = relogin(cfg, options);
  if (!token) return token.error();
  auto client = NewMCPClient(cfg.TEVURL, *token, clientOptions(options));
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

  Resumed resumed{tools->size(), *resources};
  manager.ReplacePlatform(std::move(client), std::move(*tools));
  return resumed;
}

// ---- Backoff ----

Backoff::Backoff(std::chrono::nanoseconds delay, std::chrono::nanoseconds floor, std::chrono::nanoseconds cap,
                 std::function<double()> random)
    : nominal_(std::clamp(delay, floor, std::max(floor, cap))), floor_(floor), cap_(std::max(floor, cap)),
      random_(std::move(random)) {
  if (!random_) random_ = [] { return static_cast<double>(RandomIndex(1000)) / 1000.0; };
}

std::chrono::nanoseconds Backoff::Next() {
  using std::chrono::milliseconds;
  auto nominal = nominal_;
  nominal_ = nominal_ >= cap_ / 2 ? cap_ : nominal_ * 2;
  double fraction = std::clamp(random_(), 0.0, 1.0);
  auto jitter = std::chrono::duration_cast<milliseconds>(nominal * fraction / 10);
  // Whole milliseconds, so the logged delay is exactly the one waited.
  auto wait = std::chrono::duration_cast<milliseconds>(nominal - jitter);
  return std::max<std::chrono::nanoseconds>(wait, floor_);
}

namespace {

// Handing over this many since the queue was last empty is a burst, whose memory
// is given back once the queue runs empty.
constexpr size_t kBurstItems = 1024;

}  // namespace

// ---- Intake ----

Intake::Intake(EventSink queueEvent) : queueEvent_(std::move(queueEvent)) {}

bool Intake::isTurnOf(const StreamNotification& item) const {
  // An item of no stream, or one of a stream since replaced, has nothing left to wait for.
  if (item.Stream == 0 || item.Stream < stream_) return true;
  if (item.Stream == stream_) return item.Seq <= next_;
  return item.Seq == 0;  // the first of a fresh stream
}

void Intake::inTurn(std::unique_lock<std::mutex>& lock, StreamNotification item) {
  // The thread that holds an earlier item is on its way here and waits for
  // nothing else, so this wait is short; it is bounded all the same, for an
  // intake that meets a stream halfway.
  if (!isTurnOf(item) && !turn_.wait_for(lock, kIntakeTurnTimeout, [&] { return isTurnOf(item); }))
    Log("Warning: notification " + std::to_string(item.Seq) + " taken in out of order: the one before it did not come within " +
        FormatDuration(kIntakeTurnTimeout));
  if (item.Stream != 0 && item.Stream >= stream_) {
    stream_ = item.Stream;
    next_ = item.Seq + 1;
  }
  handleNotification(queueEvent_, std::move(item));
  turn_.notify_all();
}

void Intake::Take(StreamNotification item) {
  std::unique_lock<std::mutex> lock(mu_);
  inTurn(lock, std::move(item));
}

void Intake::TakeWaiting(NotificationQueue& queue, StreamNotification first) {
  std::unique_lock<std::mutex> lock(mu_);
  LogBatch batch;
  inTurn(lock, std::move(first));
  sinceEmpty_++;
  for (size_t n = 1; n < kIntakeBatch; n++) {
    auto next = queue.TryGet();
    if (!next) {
      if (sinceEmpty_ >= kBurstItems) ReleaseFreeMemory();
      sinceEmpty_ = 0;
      return;
    }
    inTurn(lock, std::move(*next));
    sinceEmpty_++;
  }
}

// ---- PlatformSession ----

PlatformSession::PlatformSession(const Config& cfg, PlatformSessionOptions options) : cfg_(cfg), options_(std::move(options)) {}

Status PlatformSession::Login() {
  Log("Connecting to TEV server at " + cfg_.TEVURL + "...");
  auto token = login(cfg_.TEVURL, cfg_.TEVUsername, cfg_.TEVPassword);
  if (!token) return token.error();
  token_ = std::move(*token);
  Log("Successfully authenticated with TEV server");
  return OK();
}

Status PlatformSession::Connect() {
  Log("Connecting to MCP server...");
  // A platform that accepts the stream and never answers it must not hold start-up for ever.
  MCPClientOptions co;
  co.streamStatusTimeout = options_.reconnect.streamStatusTimeout;
  client_ = NewMCPClient(cfg_.TEVURL, token_, co);
  return client_->Connect();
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
  return OK();
}

void PlatformSession::Listen(const CancelToken& root, ToolRouter& manager, const EventSink& queueEvent,
                     const std::function<void()>& toolsChanged) {
  Intake intake(queueEvent);
  Listen(root, manager, intake, toolsChanged);
}

void PlatformSession::Listen(const CancelToken& root, ToolRouter& manager, Intake& intake,
                     const std::function<void()>& toolsChanged) {
  const auto reconnectDelay = std::chrono::seconds(cfg_.MCPReconnectDelay);
  ReconnectOptions ro = options_.reconnect;
  ro.cancel = root;
  for (;;) {
    auto notifications = manager.Notifications();
    Select sel;
    std::optional<StreamNotification> item;
    bool closed = false;
    int cancelled = sel.Done(root.Done());
    if (notifications) sel.Recv(*notifications, item, closed);
    if (sel.Wait() == cancelled) return;
    if (item) {
      intake.TakeWaiting(*notifications, std::move(*item));
      continue;
    }
    if (cfg_.MCPResume) {
      if (!resume(root, manager, toolsChanged)) return;
      continue;
    }
    Log("Notification channel closed, attempting to reconnect in " + FormatDuration(reconnectDelay) + "...");
    if (!SleepFor(reconnectDelay, root.Done())) return;
    Status st = reconnectMCP(cfg_, manager, ro);
    Log("Reconnection failed: " + st.error().message() + ". Retrying in " + FormatDuration(reconnectDelay) + "...");
  }
}

bool PlatformSession::resume(const CancelToken& root, ToolRouter& manager, const std::function<void()>& toolsChanged) {
  // Calls to the platform fail at once from here on, instead of waiting for
  // answers that can no longer arrive.
  manager.DetachPlatform();
  ReconnectOptions ro = options_.reconnect;
  ro.cancel = root;
  Backoff backoff(std::chrono::seconds(cfg_.MCPReconnectDelay), options_.minResumeDelay, options_.maxResumeDelay,
                  options_.jitter);
  auto delay = backoff.Next();
  Log("Notification channel closed, attempting to reconnect in " + FormatDuration(delay) + "...");
  for (;;) {
    if (!SleepFor(delay, root.Done())) return false;
    auto resumed = resumeMCP(cfg_, manager, ro);
    if (resumed) {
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
