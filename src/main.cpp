#include "main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <thread>

#include "agent.h"
#include "format.h"
#include "http.h"
#include "json_util.h"
#include "llm.h"
#include "log.h"
#include "mcp_client.h"
#include "mcp_manager.h"
#include "process.h"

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

[[noreturn]] void fatal(const std::string& line) {
  Log(line);
  std::_Exit(1);
}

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

// The signal task: SIGINT and SIGTERM are caught by a handler that only writes a
// byte to a pipe; the task reads the first one, logs and cancels the root token.
// Later signals land in the pipe and nobody reads them.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  // write may change errno, and the interrupted code may be about to read it.
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

class SignalTask {
 public:
  explicit SignalTask(CancelToken root) {
    // Without a pipe no handler is installed and no thread starts, so both signals keep the action
    // they had.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Only the reading end blocks.
    int flags = fcntl(signalPipe[0], F_GETFL);
    // Were this end non-blocking too, the first read would fail with EAGAIN and the task would end
    // before any signal came.
    fcntl(signalPipe[0], F_SETFL, flags & ~O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    thread_ = std::thread([root, this] {
      char b;
      for (;;) {
        ssize_t n = ::read(signalPipe[0], &b, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      // The destructor sets the flag before it writes its byte, so a wake-up for joining is not
      // mistaken for a signal.
      if (stopping_.load()) return;
      Log("Received shutdown signal, stopping...");
      root.Cancel();
    });
  }
  ~SignalTask() {
    // Still true when the task has already ended after a signal; the extra byte then stays unread
    // and join returns at once.
    if (thread_.joinable()) {
      // Wake the task if no signal came, so it can be joined.
      stopping_.store(true);
      char b = 0;
      [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
      thread_.join();
    }
  }

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

void subscribeAll(MCPManager& manager) {
  Log("Subscribing to TEV resources...");
  auto resources = manager.ListResources();
  if (!resources) {
    (void)manager.Close();
    fatal("Failed to list resources: " + resources.error().message());
  }
  Log("Available resources: " + FormatList(resourceURIs(*resources)));
  for (const auto& r : *resources) {
    Log("  Subscribed to: " + r.URI);
    Status st = manager.SubscribeResource(r.URI);
    if (!st) Log("Warning: Failed to subscribe to " + r.URI + ": " + st.error().message());
  }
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

  auto answer = ParseFirstJSON(resp->body);
  if (!answer) return answer.error().Wrap("failed to parse response");
  std::string token, firstError;
  bool hasErrors = false;
  Status st = decodeLoginAnswer(*answer, token, firstError, hasErrors);
  if (!st) return st.error().Wrap("failed to parse response");
  if (hasErrors) return Error("login failed: " + firstError);
  if (token.empty()) return Error("no token received");
  return token;
}

std::vector<std::string> resourceURIs(const std::vector<Resource>& resources) {
  std::vector<std::string> uris;
  uris.reserve(resources.size());
  for (const auto& r : resources) uris.push_back(r.URI);
  return uris;
}

void handleNotification(const EventSink& queueEvent, const std::string& item) {
  auto parsed = ParseJSON(item);
  JSONRPCNotification note;
  if (!parsed) {
    Log("Failed to parse notification: " + parsed.error().message());
    return;
  }
  Status st = Decode(*parsed, note);
  if (!st) {
    Log("Failed to parse notification: " + st.error().message());
    return;
  }
  if (note.Method != "notifications/resources/updated") return;
  if (!note.Params.is_object()) {
    Log("Invalid notification params");
    return;
  }
  std::string uri;
  auto u = note.Params.find("uri");
  if (u != note.Params.end() && u->is_string()) uri = u->get<std::string>();
  auto contents = note.Params.find("contents");
  if (contents == note.Params.end() || !contents->is_object()) {
    Log("Invalid notification contents");
    return;
  }
  std::string text;
  auto t = contents->find("text");
  if (t != contents->end() && t->is_string()) text = t->get<std::string>();
  Log("Received event from " + uri);
  queueEvent(uri, text);
}

void handleNotification(Agent& agent, const std::string& item) {
  handleNotification([&agent](const std::string& uri, const std::string& data) { agent.QueueEvent(uri, data); },
                     item);
}

Status reconnectMCP(const Config& cfg, MCPManager& manager, const ReconnectOptions& options) {
  (void)manager.Close();

  LoginOptions lo;
  lo.connectTimeout = options.connectTimeout;
  lo.timeout = options.requestTimeout;
  if (options.cancel) lo.cancel = &options.cancel->Done();
  auto token = login(cfg.TEVURL, cfg.TEVUsername, cfg.TEVPassword, lo);
  if (!token) return token.error().Wrap("failed to re-authenticate");

  MCPClientOptions co;
  co.connectTimeout = options.connectTimeout;
  co.endpointTimeout = options.endpointTimeout;
  co.requestTimeout = options.requestTimeout;
  // A shutdown during the attempt ends every wait of the fresh client at once.
  if (options.cancel) co.abort = options.cancel->Done();
  auto client = NewMCPClient(cfg.TEVURL, *token, co);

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

int RunAgent() {
  IgnoreBrokenPipe();
  LoadDotEnv();

  auto loaded = LoadConfig();
  if (!loaded) fatal("Failed to load configuration: " + loaded.error().message());
  const Config cfg = std::move(*loaded);

  Log("Testing connectivity to OpenAI API...");
  auto retryDelay = std::chrono::seconds(cfg.LLMRetryDelay);
  auto llm = NewLLMWithRetry(cfg.OpenAIKey, cfg.OpenAIModel, static_cast<float>(cfg.OpenAITemperature),
                             cfg.OpenAIBaseURL, cfg.OpenAIMaxTokens, cfg.LLMMaxRetries, retryDelay);
  {
    CancelToken never;
    Status st = llm->TestConnection(never);
    if (!st) fatal("Failed to connect to OpenAI API: " + st.error().message());
  }
  Log("\xE2\x9C\x93 Successfully connected to OpenAI API (max retries: " + std::to_string(cfg.LLMMaxRetries) +
      ", retry delay: " + FormatDuration(retryDelay) + ")");

  Log("Connecting to TEV server at " + cfg.TEVURL + "...");
  auto token = login(cfg.TEVURL, cfg.TEVUsername, cfg.TEVPassword);
  if (!token) fatal("Failed to login: " + token.error().message());
  Log("Successfully authenticated with TEV server");

  Log("Connecting to MCP server...");
  auto client = NewMCPClient(cfg.TEVURL, *token);
  if (Status st = client->Connect(); !st) fatal("Failed to connect to MCP: " + st.error().message());
  auto init = client->Initialize();
  if (!init) {
    (void)client->Close();
    fatal("Failed to initialize MCP: " + init.error().message());
  }
  Log("Connected to MCP server: " + init->ServerInfo.Name + " v" + init->ServerInfo.Version);

  MCPManager manager(client);
  if (!cfg.MCPConfigPath.empty()) {
    if (Status st = RegisterExternalServers(manager, cfg.MCPConfigPath); !st) {
      (void)manager.Close();
      fatal("Failed to load MCP config: " + st.error().message());
    }
  }
  if (Status st = manager.Initialize(); !st) {
    (void)manager.Close();
    fatal("Failed to initialize MCP manager: " + st.error().message());
  }
  Log("MCP manager initialized with " + std::to_string(manager.GetToolCount()) + " tools from " +
      std::to_string(manager.GetServerNames().size()) + " servers");

  auto agent = NewAgent(llm.get(), &manager, cfg);
  if (Status st = agent->Initialize(); !st) {
    (void)manager.Close();
    fatal("Failed to initialize agent: " + st.error().message());
  }
  Log("Agent initialized successfully.");
  agent->SetupQueues(cfg.MaxQueueSize);
  Log("Event queues initialized with capacity: " + std::to_string(cfg.MaxQueueSize));

  subscribeAll(manager);

  CancelToken root;
  SignalTask signals(root);

  agent->Start(root);
  Log("");
  Log("Listening for events. Press Ctrl+C to stop.");

  const auto reconnectDelay = std::chrono::seconds(cfg.MCPReconnectDelay);
  ReconnectOptions ro;
  ro.cancel = root;
  for (;;) {
    auto notifications = manager.Notifications();
    Select sel;
    std::optional<std::string> item;
    bool closed = false;
    int cancelled = sel.Done(root.Done());
    sel.Recv(*notifications, item, closed);
    if (sel.Wait() == cancelled) break;
    if (item) {
      handleNotification(*agent, *item);
      continue;
    }
    Log("Notification channel closed, attempting to reconnect in " + FormatDuration(reconnectDelay) + "...");
    if (!SleepFor(reconnectDelay, root.Done())) break;
    Status st = reconnectMCP(cfg, manager, ro);
    Log("Reconnection failed: " + st.error().message() + ". Retrying in " + FormatDuration(reconnectDelay) + "...");
  }

  (void)manager.Close();
  agent->Stop();
  return 0;
}

}  // namespace tev

#ifndef TEV_AGENT_LIBRARY
int main() { return tev::RunAgent(); }
#endif
