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

#include "agent/event_queue.h"
#include "agent/prompt.h"
#include "agent/tool_bridge.h"
#include "agent/tool_result.h"
#include "agent/worker.h"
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
  void Stop() { worker_.Stop(); }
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
  mutable std::mutex toolsMu_;
  mutable std::shared_ptr<const ToolSet> toolSet_ = std::make_shared<ToolSet>();  // rebuilt by toolSet() too
  // Last: its thread calls into the members above until it is joined.
  Worker worker_;
};

std::string truncate(const std::string& s, size_t maxLen);
// A tool's text as the model is given it: at most limit bytes of it (0: all of
// it), then "... (%d of %d bytes cut)".
std::string CutToolResult(std::string text, size_t limit);

}  // namespace tev
