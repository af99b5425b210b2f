// The agent's own figures in one process-wide registry, counted where things
// happen and shown by the metrics listener, with the service state /healthz reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/metrics.h"

namespace tev {

MetricsRegistry& Figures();

void CountEventReceived();
void CountEventDropped();
void CountEventProcessed(bool ok);
void SetQueueDepth(const std::string& queue, size_t depth);
// Workers inside an event, over the whole pool.
void SetWorkersBusy(size_t busy);

void CountModelRequest(bool ok, std::chrono::steady_clock::duration took);
void CountModelTokens(int64_t prompt, int64_t completion);

// Counts one model request, with its time, on every way out of it; ok is set
// on the one way that succeeds.
struct ModelRequestRecord {
  bool ok = false;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  ModelRequestRecord() = default;
  ModelRequestRecord(const ModelRequestRecord&) = delete;
  ModelRequestRecord& operator=(const ModelRequestRecord&) = delete;
  ~ModelRequestRecord() { CountModelRequest(ok, std::chrono::steady_clock::now() - started); }
};

// outcome: "ok", "tool_error" (the tool answered isError) or "error" (no answer).
void CountToolCall(const std::string& server, const char* outcome, std::chrono::steady_clock::duration took);

void SetPlatformConnected(bool connected);
void CountPlatformResume();
void SetServerUp(const std::string& server, bool up);

enum class ServiceState { kConnecting, kListening, kResuming, kReconnecting, kStopping };
void SetServiceState(ServiceState state);
ServiceState CurrentServiceState();
const char* ServiceStateName(ServiceState state);

}  // namespace tev
