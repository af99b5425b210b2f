// The agent: identity and prompts, the tool-calling loop for one event, and the
// two event queues ("task", "message") worked off by a single worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "model/chat_client.h"
#include "mcp/router.h"
#include "base/memory.h"
#include "base/result.h"
#include "base/sync.h"

namespace tev {

struct QueuedEvent {
  std::string URI;
  std::string Data;
  std::chrono::system_clock::time_point Timestamp;
};

class EventQueue {
 public:
  EventQueue(std::string name, size_t capacity);
  bool TryEnqueue(std::shared_ptr<QueuedEvent> event);
  Queue<std::shared_ptr<QueuedEvent>>& Channel() { return events_; }
  size_t Len() const { return events_.Len(); }
  const std::string& name() const { return name_; }

 private:
  Queue<std::shared_ptr<QueuedEvent>> events_;
  std::string name_;
};

class Agent {
 public:
  // memory, if any, is told of every event's size and of the worker's waits.
  Agent(const ChatClient* llm, ToolRouter* mcpManager, const Config& cfg, MemoryPolicy* memory = nullptr);
  ~Agent();

  Status Initialize();
  // Rebuilds the model's tool list from the router's, for the next model call;
  // safe while the worker is inside an event.
  void RefreshTools();
  Status ProcessEvent(const CancelToken& ctx, const std::string& uri, const std::string& eventData);

  void SetupQueues(int64_t maxQueueSize);
  void QueueEvent(std::string uri, std::string data);
  void Start(const CancelToken& ctx);
  // Ends the worker and waits for it; events still queued are dropped with
  // "Discarded %d queued event(s) at shutdown".
  void Stop();

  std::string agentIdentity() const;
  std::string getSystemPrompt() const;
  std::string buildEventPrompt(const std::string& uri, const std::string& eventData) const;

  std::vector<FunctionTool> tools() const { return toolSet()->tools; }
  EventQueue* taskQueue() const { return taskQueue_.get(); }
  EventQueue* messageQueue() const { return messageQueue_.get(); }

 private:
  // replyBytes: the size of the model's last reply, which the conversation does not hold.
  Status processWithTools(const CancelToken& ctx, ChatTranscript& messages, size_t& replyBytes);
  std::string systemPrompt(const std::string& date) const;
  void addSystemMessage(ChatTranscript& transcript) const;
  void processQueues();
  void processPendingEvents();

  struct ToolSet {
    std::vector<FunctionTool> tools;
    std::string encoded;  // tools as every request sends them, made once per list
    // Model-facing tool name -> listed name, for names the model service would refuse.
    std::map<std::string, std::string> modelToListed;
  };
  std::shared_ptr<const ToolSet> toolSet() const;

  const ChatClient* llm_;
  ToolRouter* mcpManager_;
  mutable std::mutex toolsMu_;
  std::shared_ptr<const ToolSet> toolSet_ = std::make_shared<ToolSet>();
  std::string agentName_;
  std::string username_;
  std::string specialization_;
  std::string values_;
  std::string goals_;
  mutable std::mutex promptMu_;
  mutable std::string promptDate_;            // of the encoding below; "" before the first event
  mutable std::string encodedSystemMessage_;
  int64_t maxIterations_;
  size_t maxToolResultBytes_;  // 0: no cut
  MemoryPolicy* const memory_;
  std::unique_ptr<EventQueue> taskQueue_;
  std::unique_ptr<EventQueue> messageQueue_;
  std::optional<CancelToken> ctx_;
  std::thread worker_;
};

std::unique_ptr<Agent> NewAgent(const ChatClient* llm, ToolRouter* mcpManager, const Config& cfg,
                                MemoryPolicy* memory = nullptr);

// The text blocks' texts joined by line feeds; from a result given up, a lone
// text block's text is moved, not copied.
std::string extractTextFromResult(const CallToolResult& result);
std::string extractTextFromResult(CallToolResult&& result);
std::string truncate(const std::string& s, size_t maxLen);
// A tool's text as the model is given it: at most limit bytes of it (0: all of
// it), then "... (%d of %d bytes cut)".
std::string CutToolResult(std::string text, size_t limit);
std::vector<std::string> toolNames(const std::vector<Tool>& tools);

// A name the model service accepts (^[a-zA-Z0-9_-]{1,64}$) for each listed tool
// name, unique within the list; names that already fit are kept.
std::vector<std::string> ModelToolNames(const std::vector<std::string>& listed);

}  // namespace tev
