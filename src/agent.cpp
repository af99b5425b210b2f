/*
 * Builds the agent and its event queue. The queue passes each event on to its bounded container
 * and hands back that container's verdict, while the agent keeps the model and manager pointers it
 * is given and takes only the iteration limit from the configuration. Operations that return a
 * status answer with a fixed error, so a caller has to check it.
 */
#include "agent.h"

namespace tev {
EventQueue::EventQueue(std::string name, size_t capacity) : events_(capacity), name_(std::move(name)) {}
// The caller's reference is moved on, so its pointer should not be used after the call, whatever
// the result.
bool EventQueue::TryEnqueue(std::shared_ptr<QueuedEvent> event) { return events_.TryPut(std::move(event)); }
Agent::Agent(const LLM* llm, MCPManager* mcpManager, const Config& cfg)
    : llm_(llm), mcpManager_(mcpManager), maxIterations_(cfg.MaxIterations) {}
Agent::~Agent() = default;
Status Agent::Initialize() { return Error("not implemented"); }
Status Agent::ProcessEvent(const CancelToken&, const std::string&, const std::string&) {
  return Error("not implemented");
}
void Agent::SetupQueues(int64_t) {}
void Agent::QueueEvent(const std::string&, const std::string&) {}
void Agent::Start(const CancelToken&) {}
void Agent::Stop() {}
std::string Agent::agentIdentity() const { return ""; }
std::string Agent::getSystemPrompt() const { return ""; }
std::string Agent::buildEventPrompt(const std::string&, const std::string&) const { return ""; }
Status Agent::processWithTools(const CancelToken&, std::vector<ChatMessage>&) { return Error("not implemented"); }
void Agent::processQueues() {}
void Agent::processPendingEvents() {}
std::unique_ptr<Agent> NewAgent(const LLM* llm, MCPManager* mcpManager, const Config& cfg) {
  return std::make_unique<Agent>(llm, mcpManager, cfg);
}
std::string extractTextFromResult(const CallToolResult&) { return ""; }
std::string truncate(const std::string& s, size_t) { return s; }
std::vector<std::string> toolNames(const std::vector<Tool>&) { return {}; }
std::vector<std::string> ModelToolNames(const std::vector<std::string>& listed) { return listed; }
}  // namespace tev
