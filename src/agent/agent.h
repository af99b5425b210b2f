// The agent: the tool-calling loop that answers one event with the model and the
// tools of the router, and the worker that feeds it the queued events.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/call_batch.h"
#include "agent/event_queue.h"
#include "agent/prompt.h"
#include "agent/tool_bridge.h"
#include "agent/tool_result.h"
#include "agent/worker.h"
#include "base/json.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/result.h"
#include "base/sync.h"
#include "mcp/router.h"
#include "model/chat_client.h"

namespace tev {

struct AgentOptions {
  AgentIdentity identity;
  std::optional<std::string> systemPromptBody;  // replaces the fixed instructions when set
  int64_t maxIterations = 0;      // model calls for one event
  size_t maxToolResultBytes = 0;  // of one tool result handed to the model; 0: no cut
  MemoryPolicy* memory = nullptr;  // told of every event's size and the worker's waits; none if null
  ToolSchemaForm toolSchemas = ToolSchemaForm::kReduced;
  // Tool calls of one model reply run at once, 1..kMaxParallelToolCalls; 1 runs
  // them one after another on the event's thread.
  size_t parallelToolCalls = 1;
  // Each event ends with "Event done: URI in N ms (...)", its figures (EventDoneLine).
  bool verbose = false;
  WorkerOptions worker;  // how many events run at once, and their order key
};

// What one event cost, for the verbose line at its end.
struct EventFigures {
  int64_t modelCalls = 0;  // requests to the model, each with its retries
  int64_t toolCalls = 0;   // tools called, failed ones included
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
};

// "Event done: URI in N ms (M model call(s), K tool call(s), P prompt + C completion tokens)".
std::string EventDoneLine(const std::string& uri, std::chrono::milliseconds took, const EventFigures& figures);

class Agent {
 public:
  Agent(const ChatClient* llm, ToolRouter* router, AgentOptions options);

  // Rebuilds the model's tool list from the router's, for the next model call;
  // safe while the worker is inside an event.
  void RefreshTools();
  Status ProcessEvent(const CancelToken& ctx, const std::string& uri, const std::string& eventData);

  void SetupQueues(int64_t maxQueueSize) { worker_.SetupQueues(maxQueueSize); }
  void QueueEvent(std::string uri, std::string data) { worker_.QueueEvent(std::move(uri), std::move(data)); }
  void Start(const CancelToken& ctx) { worker_.Start(ctx); }
  // Ends the worker and waits for it; events still queued are dropped with
  // "Discarded %d queued event(s) at shutdown".
  void Stop();
  std::vector<const Heartbeat*> WorkerProgress() const { return worker_.Progress(); }

  const Prompt& prompt() const { return prompt_; }
  std::vector<FunctionTool> tools() const { return toolSet()->tools; }
  EventQueue* taskQueue() const { return worker_.taskQueue(); }
  EventQueue* messageQueue() const { return worker_.messageQueue(); }

 private:
  // replyBytes: the size of the model's last reply, which the conversation does not hold.
  Status processWithTools(const CancelToken& ctx, ChatTranscript& messages, size_t& replyBytes,
                          EventFigures& figures);

  struct ToolSet {
    std::vector<FunctionTool> tools;
    std::string encoded;  // tools as every request sends them, made once per list
    struct Target {
      std::string listed;  // the router's name, for the log
      ToolRoute route;
    };
    // Model-facing tool name -> the one tool it stands for.
    std::map<std::string, Target> targets;
    std::optional<uint64_t> version;  // the router's, when built from it
  };
  // One tool call of a reply, as the model asked for it. A copy of what it
  // needs of the tool set: a cancelled event's calls may outlive the set.
  struct PreparedCall {
    std::optional<ToolRoute> route;  // none for a name the model made up
    std::string name;                // the listed name, for the log
    json arguments;
    std::optional<std::string> parseError;
  };
  PreparedCall prepareCall(const ToolSet& set, ChatToolCall& call) const;
  // Calls the tool of a call that parsed and counts it in the metrics.
  Result<CallToolResult> callTool(const PreparedCall& call) const;
  // Logs how a call ended and gives the text of its tool message, before the cut.
  static std::string resultText(Result<CallToolResult> result);
  // The same for a call whose arguments did not parse, which never runs.
  static std::string parseErrorText(const std::string& error);
  // The line written as a call that parsed is made.
  static std::string callingLine(const PreparedCall& call);
  // The calls of one reply, parallelToolCalls_ at once; texts[i] is the tool
  // message text of calls[i]. An error only when ctx ended the wait.
  Status runCallsAtOnce(const CancelToken& ctx, std::vector<PreparedCall> calls, std::vector<std::string>& texts,
                        EventFigures& figures, std::optional<LogBatch>& lines);

  std::shared_ptr<const ToolSet> toolSet() const;
  std::shared_ptr<const ToolSet> buildToolSet(std::vector<std::string>* names) const;

  const ChatClient* llm_;
  ToolRouter* router_;
  const Prompt prompt_;
  const int64_t maxIterations_;
  const size_t maxToolResultBytes_;
  MemoryPolicy* const memory_;
  const ToolSchemaForm toolSchemas_;
  const bool verbose_;
  const size_t parallelToolCalls_;
  mutable std::mutex toolsMu_;
  mutable std::shared_ptr<const ToolSet> toolSet_ = std::make_shared<ToolSet>();  // rebuilt by toolSet() too
  // Batches whose event was cancelled while calls still ran: joined by Stop or
  // with the agent, after the worker, so a shutdown never waits on a tool.
  std::mutex abandonedMu_;
  std::vector<std::unique_ptr<CallBatch>> abandoned_;
  // Last: its thread calls into the members above until it is joined.
  Worker worker_;
};

std::string truncate(const std::string& s, size_t maxLen);
// A tool's text as the model is given it: at most limit bytes of it (0: all of
// it), then "... (%d of %d bytes cut)".
std::string CutToolResult(std::string text, size_t limit);

}  // namespace tev
