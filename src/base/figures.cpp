#include "base/figures.h"

#include <atomic>

namespace tev {

namespace {

// Model replies take seconds, tool calls from milliseconds to minutes.
const std::vector<double> kModelBounds = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
const std::vector<double> kToolBounds = {0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30, 60, 300};

struct Named {
  MetricsRegistry registry;
  Counter& eventsReceived = registry.AddCounter("tev_events_received_total", "Events handed to the queues.").With({});
  Family<Counter>& eventsProcessed =
      registry.AddCounter("tev_events_processed_total", "Events the agent finished, by outcome.", {"outcome"});
  Counter& eventsDropped =
      registry.AddCounter("tev_events_dropped_total", "Events dropped because their queue was full.").With({});
  Family<Gauge>& queueDepth = registry.AddGauge("tev_queue_depth", "Events waiting, by queue.", {"queue"});
  Gauge& workersBusy = registry.AddGauge("tev_workers_busy", "Workers inside an event.").With({});
  Family<Counter>& modelRequests =
      registry.AddCounter("tev_model_requests_total", "Chat completion requests, by outcome.", {"outcome"});
  Family<Counter>& modelTokens =
      registry.AddCounter("tev_model_tokens_total", "Tokens the model service reported, by kind.", {"kind"});
  Histogram& modelSeconds =
      registry.AddHistogram("tev_model_request_seconds", "Time of a chat completion request with its retries.",
                            kModelBounds)
          .With({});
  Family<Counter>& toolCalls =
      registry.AddCounter("tev_tool_calls_total", "Tool calls, by server and outcome.", {"server", "outcome"});
  Histogram& toolSeconds =
      registry.AddHistogram("tev_tool_call_seconds", "Time of a tool call.", kToolBounds).With({});
  Gauge& platformConnected =
      registry.AddGauge("tev_platform_connected", "1 while the platform's event stream is open.").With({});
  Counter& platformResumes =
      registry.AddCounter("tev_platform_resumes_total", "Platform sessions resumed after a drop.").With({});
  Family<Gauge>& serverUp = registry.AddGauge("tev_mcp_server_up", "1 while an external MCP server is up.", {"server"});
  std::atomic<ServiceState> state{ServiceState::kConnecting};

  Named() {
    // Present from the first scrape, so a rate over them starts at zero.
    for (const char* outcome : {"ok", "error"}) {
      eventsProcessed.With({outcome});
      modelRequests.With({outcome});
    }
    for (const char* kind : {"prompt", "completion"}) modelTokens.With({kind});
  }
};

Named& named() {
  static Named figures;
  return figures;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

MetricsRegistry& Figures() { return named().registry; }

void CountEventReceived() { named().eventsReceived.Add(); }
void CountEventDropped() { named().eventsDropped.Add(); }
void CountEventProcessed(bool ok) { named().eventsProcessed.With({ok ? "ok" : "error"}).Add(); }
void SetQueueDepth(const std::string& queue, size_t depth) {
  named().queueDepth.With({queue}).Set(static_cast<int64_t>(depth));
}

void SetWorkersBusy(size_t busy) { named().workersBusy.Set(static_cast<int64_t>(busy)); }

void CountModelRequest(bool ok, std::chrono::steady_clock::duration took) {
  named().modelRequests.With({ok ? "ok" : "error"}).Add();
  named().modelSeconds.Observe(seconds(took));
}

void CountModelTokens(int64_t prompt, int64_t completion) {
  if (prompt > 0) named().modelTokens.With({"prompt"}).Add(static_cast<uint64_t>(prompt));
  if (completion > 0) named().modelTokens.With({"completion"}).Add(static_cast<uint64_t>(completion));
}

void CountToolCall(const std::string& server, const char* outcome, std::chrono::steady_clock::duration took) {
  named().toolCalls.With({server, outcome}).Add();
  named().toolSeconds.Observe(seconds(took));
}

void SetPlatformConnected(bool connected) { named().platformConnected.Set(connected ? 1 : 0); }
void CountPlatformResume() { named().platformResumes.Add(); }
void SetServerUp(const std::string& server, bool up) { named().serverUp.With({server}).Set(up ? 1 : 0); }

void SetServiceState(ServiceState state) { named().state.store(state); }
ServiceState CurrentServiceState() { return named().state.load(); }

const char* ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::kConnecting:
      return "connecting";
    case ServiceState::kListening:
      return "listening";
    case ServiceState::kResuming:
      return "resuming";
    case ServiceState::kReconnecting:
      return "reconnecting";
    case ServiceState::kStopping:
      return "stopping";
  }
  return "unknown";
}

}  // namespace tev
