#include "app/main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <optional>
#include <thread>

#include "agent/agent.h"
#include "app/auth_command.h"
#include "app/command_line.h"
#include "app/config.h"
#include "app/metrics_server.h"
#include "app/configuration_line.h"
#include "app/model_settings.h"
#include "app/service_notify.h"
#include "base/figures.h"
#include "base/format.h"
#include "model/chat_client.h"
#include "base/log.h"
#include "base/memory.h"
#include "mcp/router.h"
#include "net/url.h"
#include "base/process.h"
#include "platform/session.h"

namespace tev {
namespace {

// What the external servers leave behind is adopted here and stopped at the end.
DescendantReaper* adopted = nullptr;

void stopLeftovers() {
  if (!adopted) return;
  size_t n = adopted->StopAll();
  if (n > 0) Log("Stopped " + std::to_string(n) + " process(es) left behind by external servers");
}

[[noreturn]] void fatal(const std::string& line) {
  stopLeftovers();
  Log(line);
  std::_Exit(1);
}

// The signal task: the handler only writes the signal's number to a pipe; the
// task logs each signal it reads. SIGINT and SIGTERM cancel the root token and
// end the task, so later signals land in the pipe and nobody reads them; the
// others would end the agent with no orderly shutdown, so they are only logged.
int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  char b = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

const char* ignoredSignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    default: return nullptr;
  }
}

class SignalTask {
 public:
  explicit SignalTask(CancelToken root) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Only the reading end blocks.
    int flags = fcntl(signalPipe[0], F_GETFL);
    fcntl(signalPipe[0], F_SETFL, flags & ~O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);
    thread_ = std::thread([root, this] {
      char b;
      for (;;) {
        ssize_t n = ::read(signalPipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || stopping_.load()) return;
        if (const char* name = ignoredSignalName(b)) {
          Log(std::string("Received ") + name + ": ignored");
          continue;
        }
        break;
      }
      Log("Received shutdown signal, stopping...");
      root.Cancel();
    });
  }
  ~SignalTask() {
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

AgentOptions agentOptions(const Config& cfg, MemoryPolicy* memory) {
  AgentOptions o;
  o.identity = {cfg.AgentName, cfg.TEVUsername, cfg.Specialization, cfg.Values, cfg.Goals};
  o.maxIterations = cfg.MaxIterations;
  o.parallelToolCalls = static_cast<size_t>(std::max<int64_t>(cfg.ParallelToolCalls, 1));
  o.maxToolResultBytes = cfg.MaxToolResultBytes > 0 ? static_cast<size_t>(cfg.MaxToolResultBytes) : 0;
  o.memory = memory;
  o.toolSchemas = cfg.ToolSchemas == "full" ? ToolSchemaForm::kFull : ToolSchemaForm::kReduced;
  o.verbose = cfg.Verbose;
  o.worker = {cfg.Workers, cfg.OrderKey};
  return o;
}

PlatformOptions platformOptions(const Config& cfg, MemoryPolicy* memory) {
  PlatformOptions o;
  o.account = {cfg.TEVURL, cfg.TEVUsername, cfg.TEVPassword};
  o.reconnectDelay = cfg.MCPReconnectDelay;
  o.resume = cfg.MCPResume;
  o.memory = memory;
  o.reconnect.responseTimeout = cfg.MCPTimeout;
  o.reconnect.maxCallTime = cfg.MCPMaxCallTime;
  return o;
}

// How long one event may keep the worker from coming round: every model
// request with its retries and every tool call of each iteration, and some
// slack; unbounded when a model request has no time-out.
std::chrono::nanoseconds eventStall(const Config& cfg) {
  if (cfg.OpenAITimeout.count() <= 0 || cfg.MCPMaxCallTime.count() <= 0) return std::chrono::nanoseconds::max();
  // In seconds as doubles: large settings must saturate, not wrap.
  using Seconds = std::chrono::duration<double>;
  const double request = Seconds(cfg.OpenAITimeout).count() * (cfg.LLMMaxRetries + 1) + 60.0 * cfg.LLMMaxRetries;
  const double iterations = std::max<double>(cfg.MaxIterations, 1);
  const double stall = iterations * (request + Seconds(cfg.MCPMaxCallTime).count()) + 300;
  if (stall >= Seconds(std::chrono::nanoseconds::max()).count() / 2) return std::chrono::nanoseconds::max();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(stall));
}

// The notification loop's own work between its waits is short.
constexpr std::chrono::minutes kLoopStall{5};

// The listener answers from start-up on, so /healthz can say "connecting";
// the queues' depths are read from the agent once there is one.
std::unique_ptr<MetricsServer> startMetrics(const Config& cfg, const std::atomic<Agent*>& agent) {
  if (cfg.MetricsAddr.empty()) return nullptr;
  auto address = ParseListenAddress(cfg.MetricsAddr);
  if (!address) fatal("Failed to load configuration: TEV_METRICS_ADDR: " + address.error().message());
  MetricsServerOptions options;
  options.address = *address;
  options.beforeScrape = [&agent] {
    if (Agent* a = agent.load()) {
      for (EventQueue* q : {a->taskQueue(), a->messageQueue()}) {
        if (q) SetQueueDepth(q->name(), q->Len());
      }
    }
  };
  auto server = MetricsServer::Start(std::move(options));
  if (!server) fatal("Failed to start the metrics listener: " + server.error().message());
  return std::move(*server);
}

}  // namespace

int RunAgent() {
  SetUpAllocator();  // before any thread allocates
  MemoryPolicy memory;
  if (Status st = ForbidInspection(); !st) Log("Warning: process stays inspectable: " + st.error().message());
  IgnoreBrokenPipe();
  DescendantReaper descendants;
  if (Status st = descendants.Start(); st) {
    adopted = &descendants;
  } else {
    Log("Warning: processes that external servers leave behind may outlive the agent: " + st.error().message());
  }
  LoadDotEnv();
  ServiceNotifier notifier;

  auto loaded = LoadConfig();
  if (!loaded) fatal("Failed to load configuration: " + loaded.error().message());
  const Config cfg = std::move(*loaded);
  AddLogSecret(cfg.TEVPassword);
  AddLogSecret(cfg.OpenAIKey);
  for (const std::string* url : {&cfg.TEVURL, &cfg.OpenAIBaseURL})
    for (const std::string& secret : URLCredentials(*url)) AddLogSecret(secret);
  auto headers = ModelHeaders(cfg);
  if (!headers) fatal("Failed to load configuration: " + headers.error().message());
  for (const std::string& secret : ModelHeaderSecrets(cfg, *headers)) AddLogSecret(secret);
  auto promptBody = SystemPromptBody(cfg);
  if (!promptBody) fatal("Failed to load configuration: " + promptBody.error().message());
  std::atomic<Agent*> scraped{nullptr};
  std::unique_ptr<MetricsServer> metrics = startMetrics(cfg, scraped);
  if (cfg.Verbose) {
    // Read again when the servers are added; a file that fails here fails there with its reason.
    std::optional<MCPConfig> servers;
    if (!cfg.MCPConfigPath.empty()) {
      if (auto file = LoadMCPConfig(cfg.MCPConfigPath)) servers = std::move(*file);
    }
    Log(ConfigurationLine(cfg, servers ? &*servers : nullptr));
  }

  Log("Testing connectivity to OpenAI API...");
  auto retryDelay = cfg.LLMRetryDelay;
  auto llm = NewChatClient(cfg.OpenAIKey, cfg.OpenAIModel, static_cast<float>(cfg.OpenAITemperature),
                             cfg.OpenAIBaseURL, cfg.OpenAIMaxTokens, cfg.LLMMaxRetries, retryDelay,
                             cfg.OpenAITimeout);
  llm->SetHeaders(*headers);
  if (cfg.OpenAIMaxTokensParam == "max_completion_tokens") llm->UseMaxCompletionTokens();
  {
    CancelToken never;
    Status st = llm->TestConnection(never);
    if (!st) fatal("Failed to connect to OpenAI API: " + st.error().message());
  }
  Log("\xE2\x9C\x93 Successfully connected to OpenAI API (max retries: " + std::to_string(cfg.LLMMaxRetries) +
      ", retry delay: " + FormatDuration(retryDelay) + ")");

  PlatformOptions sessionOptions = platformOptions(cfg, &memory);
  sessionOptions.status = [&notifier](std::string state) { notifier.SetStatus(std::move(state)); };
  PlatformSession session(std::move(sessionOptions));
  notifier.SetStatus("connecting");
  if (Status st = session.Login(); !st) fatal("Failed to login: " + st.error().message());
  if (Status st = session.Connect(); !st) fatal("Failed to connect to MCP: " + st.error().message());
  if (Status st = session.Initialize(); !st) fatal("Failed to initialize MCP: " + st.error().message());

  ToolRouter manager(session.Client());
  RemoteServerTimeouts serverTimeouts;
  serverTimeouts.request = cfg.MCPTimeout;
  serverTimeouts.maxCall = cfg.MCPMaxCallTime;
  manager.SetRemoteTimeouts(serverTimeouts);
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

  AgentOptions options = agentOptions(cfg, &memory);
  options.systemPromptBody = std::move(*promptBody);
  auto agent = std::make_unique<Agent>(llm.get(), &manager, std::move(options));
  agent->RefreshTools();
  scraped = agent.get();
  Log("Agent initialized successfully.");
  agent->SetupQueues(cfg.MaxQueueSize);
  Log("Event queues initialized with capacity: " + std::to_string(cfg.MaxQueueSize));

  if (Status st = session.Subscribe(); !st) {
    (void)manager.Close();
    fatal("Failed to list resources: " + st.error().message());
  }

  CancelToken root;
  SignalTask signals(root);

  agent->Start(root);
  Log("");
  Log("Listening for events. Press Ctrl+C to stop.");
  notifier.SetDetail([&agent](const std::string& state) -> std::string {
    if (state != "listening") return "";
    size_t queued = agent->taskQueue()->Len() + agent->messageQueue()->Len();
    return ", " + std::to_string(queued) + " events queued";
  });
  // Every worker is watched: one stuck in an event past the bound stalls the pool.
  std::vector<WatchedLoop> watched{{&session.Progress(), kLoopStall}};
  for (const Heartbeat* worker : agent->WorkerProgress()) watched.push_back({worker, eventStall(cfg)});
  notifier.Ready("listening", std::move(watched));
  memory.StartUpEnded();
  SetServiceState(ServiceState::kListening);

  session.Listen(
      root, manager,
      [&agent, &notifier](std::string uri, std::string data) {
        agent->QueueEvent(std::move(uri), std::move(data));
        notifier.Refresh();
      },
      [&agent] { agent->RefreshTools(); });

  notifier.Stopping();
  notifier.SetDetail(nullptr);
  SetServiceState(ServiceState::kStopping);
  (void)manager.Close();
  agent->Stop();
  if (metrics) metrics->Stop();
  stopLeftovers();
  adopted = nullptr;
  return 0;
}

}  // namespace tev

#ifndef TEV_AGENT_LIBRARY
int main(int argc, char** argv) {
  tev::CommandLine cl = tev::ParseCommandLine(std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (cl.run) return tev::RunAgent();
  if (!cl.authServer.empty()) return tev::RunAuthCommand(cl.authServer);
  std::fputs(cl.out.c_str(), stdout);
  std::fputs(cl.err.c_str(), stderr);
  return cl.status;
}
#endif
