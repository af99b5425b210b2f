#include "agent/agent.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "agent/tool_bridge.h"
#include "agent/tool_names.h"
#include "base/figures.h"
#include "base/format.h"
#include "base/log.h"

namespace tev {

Agent::Agent(const ChatClient* llm, ToolRouter* router, AgentOptions options)
    : llm_(llm),
      router_(router),
      prompt_(std::move(options.identity), std::move(options.systemPromptBody)),
      maxIterations_(options.maxIterations),
      maxToolResultBytes_(options.maxToolResultBytes),
      memory_(options.memory),
      toolSchemas_(options.toolSchemas),
      verbose_(options.verbose),
      parallelToolCalls_(std::clamp<size_t>(options.parallelToolCalls, 1, kMaxParallelToolCalls)),
      worker_([this](const CancelToken& ctx, const QueuedEvent& event) { return ProcessEvent(ctx, event.URI, event.Data); },
              options.memory, options.worker) {}

void Agent::Stop() {
  worker_.Stop();
  std::vector<std::unique_ptr<CallBatch>> abandoned;
  {
    std::lock_guard<std::mutex> lock(abandonedMu_);
    abandoned.swap(abandoned_);
  }
  abandoned.clear();
}

std::shared_ptr<const Agent::ToolSet> Agent::buildToolSet(std::vector<std::string>* listedNames) const {
  // Read before the list: a change in between is then seen at the next request.
  const uint64_t version = router_->ToolsVersion();
  std::vector<ToolRoute> routes;
  std::vector<Tool> listed = router_->ListTools(&routes);
  auto set = std::make_shared<ToolSet>();
  set->version = version;
  set->tools = ConvertMCPToolsToOpenAI(listed, toolSchemas_);
  std::vector<std::string> names = toolNames(listed);
  std::vector<std::string> modelNames = ModelToolNames(names);
  for (size_t i = 0; i < set->tools.size() && i < modelNames.size() && i < routes.size(); i++) {
    set->targets.emplace(modelNames[i], ToolSet::Target{names[i], routes[i]});
    set->tools[i].Name = modelNames[i];
  }
  set->encoded = EncodeFunctionTools(set->tools);
  if (listedNames) *listedNames = std::move(names);
  return set;
}

void Agent::RefreshTools() {
  std::vector<std::string> names;
  auto set = buildToolSet(&names);
  {
    std::lock_guard<std::mutex> lock(toolsMu_);
    toolSet_ = std::move(set);
  }
  Log("Discovered " + std::to_string(names.size()) + " MCP tools: " + FormatList(names));
}

std::shared_ptr<const Agent::ToolSet> Agent::toolSet() const {
  std::shared_ptr<const ToolSet> set;
  {
    std::lock_guard<std::mutex> lock(toolsMu_);
    set = toolSet_;
  }
  // A server that changed its tools since: the model is offered the new list
  // from its next request on. Never before the first RefreshTools.
  if (!set->version || *set->version == router_->ToolsVersion()) return set;
  auto fresh = buildToolSet(nullptr);
  std::lock_guard<std::mutex> lock(toolsMu_);
  toolSet_ = fresh;
  return fresh;
}

Status Agent::ProcessEvent(const CancelToken& ctx, const std::string& uri, const std::string& eventData) {
  ChatTranscript messages;
  prompt_.AddSystemMessage(messages);
  ChatMessage user;
  user.Role = "user";
  user.Content = prompt_.EventPrompt(uri, eventData);
  messages.Add(user);
  size_t replyBytes = 0;
  EventFigures figures;
  const auto started = std::chrono::steady_clock::now();
  Status done = processWithTools(ctx, messages, replyBytes, figures);
  if (verbose_) {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    Log(EventDoneLine(uri, took, figures));
  }
  if (memory_) memory_->EventEnded(std::max(replyBytes, messages.Text().size()));
  CountEventProcessed(done.ok());
  return done;
}

std::string EventDoneLine(const std::string& uri, std::chrono::milliseconds took, const EventFigures& figures) {
  return "Event done: " + uri + " in " + std::to_string(took.count()) + " ms (" +
         std::to_string(figures.modelCalls) + " model call(s), " + std::to_string(figures.toolCalls) +
         " tool call(s), " + std::to_string(figures.promptTokens) + " prompt + " +
         std::to_string(figures.completionTokens) + " completion tokens)";
}

namespace {

// Some services leave a call's id out, but its tool message must name the call
// it answers: such a call gets "call_<n>", unlike any id of the conversation.
struct CallIDs {
  std::set<std::string> used;
  size_t made = 0;
};

void giveCallsIDs(std::vector<ChatToolCall>& calls, CallIDs& ids) {
  for (const ChatToolCall& call : calls) {
    if (!call.ID.empty()) ids.used.insert(call.ID);
  }
  for (ChatToolCall& call : calls) {
    if (!call.ID.empty()) continue;
    do {
      call.ID = "call_" + std::to_string(++ids.made);
    } while (!ids.used.insert(call.ID).second);
  }
}

}  // namespace

Status Agent::processWithTools(const CancelToken& ctx, ChatTranscript& messages, size_t& replyBytes,
                               EventFigures& figures) {
  CallIDs callIDs;
  for (int64_t iteration = 0; iteration < maxIterations_; iteration++) {
    // One list per model call: a reconnection may rebuild it between two calls.
    std::shared_ptr<const ToolSet> set = toolSet();
    ChatUsage usage;
    figures.modelCalls++;
    auto reply = llm_->ChatEncoded(ctx, messages, set->encoded, &usage);
    figures.promptTokens += usage.PromptTokens;
    figures.completionTokens += usage.CompletionTokens;
    if (!reply) return reply.error().Wrap("LLM error");
    // A reply the service filtered or the model refused ends the event as an
    // answer does, with a line that says why.
    if (reply->FinishReason == "content_filter") {
      Log("Model reply filtered (finish_reason: content_filter)");
      return OK();
    }
    if (!reply->Refusal.empty()) {
      replyBytes = reply->Refusal.size();
      Log("Model refused: " + reply->Refusal);
      return OK();
    }
    if (reply->ToolCalls.empty()) {
      replyBytes = reply->Content.size();
      Log("Agent response: " + (reply->Content.empty() ? std::string("(empty)") : reply->Content));
      return OK();
    }

    // The lines between two waits on a peer go out in one write.
    std::optional<LogBatch> lines(std::in_place);
    Log("Processing " + std::to_string(reply->ToolCalls.size()) + " tool call(s)");
    giveCallsIDs(reply->ToolCalls, callIDs);
    messages.Add(*reply);
    std::vector<PreparedCall> calls;
    calls.reserve(reply->ToolCalls.size());
    for (ChatToolCall& call : reply->ToolCalls) calls.push_back(prepareCall(*set, call));
    std::vector<std::string> texts(calls.size());
    if (parallelToolCalls_ > 1 && calls.size() > 1) {
      if (Status ran = runCallsAtOnce(ctx, std::move(calls), texts, figures, lines); !ran) return ran;
    } else {
      for (size_t i = 0; i < calls.size(); i++) {
        const PreparedCall& call = calls[i];
        if (call.parseError) {
          texts[i] = parseErrorText(*call.parseError);
          continue;
        }
        Log(callingLine(call));
        lines.reset();
        figures.toolCalls++;
        auto result = callTool(call);
        lines.emplace();
        texts[i] = resultText(std::move(result));
      }
    }
    for (size_t i = 0; i < texts.size(); i++) {
      ChatMessage toolMessage;
      toolMessage.Role = "tool";
      toolMessage.Content = CutToolResult(std::move(texts[i]), maxToolResultBytes_);
      toolMessage.ToolCallID = reply->ToolCalls[i].ID;
      messages.Add(toolMessage);
    }
  }
  return Error("max iterations reached");
}

Agent::PreparedCall Agent::prepareCall(const ToolSet& set, ChatToolCall& call) const {
  PreparedCall prepared;
  if (auto found = set.targets.find(call.Function.Name); found != set.targets.end()) {
    prepared.route = found->second.route;
    call.Function.Name = found->second.listed;
  }
  auto parsed = ParseToolCall(call);
  if (!parsed) {
    prepared.parseError = parsed.error().message();
    return prepared;
  }
  prepared.name = std::move(parsed->name);
  prepared.arguments = std::move(parsed->arguments);
  return prepared;
}

Result<CallToolResult> Agent::callTool(const PreparedCall& call) const {
  const auto started = std::chrono::steady_clock::now();
  // A name the model made up goes by name, and is refused as unknown.
  auto result = call.route ? router_->CallTool(*call.route, call.arguments) : router_->CallTool(call.name, call.arguments);
  CountToolCall(call.route ? call.route->server : "", !result ? "error" : result->IsError ? "tool_error" : "ok",
                std::chrono::steady_clock::now() - started);
  return result;
}

std::string Agent::resultText(Result<CallToolResult> result) {
  if (!result) {
    Log("Tool call failed: " + result.error().message());
    return "Error: " + result.error().message();
  }
  bool isError = result->IsError;
  std::string text = extractTextFromResult(std::move(*result));
  if (isError) text.insert(0, "Tool error: ");
  Log("Tool result: " + truncate(text, 200));
  return text;
}

std::string Agent::parseErrorText(const std::string& error) {
  Log("Failed to parse tool call: " + error);
  return "Error parsing tool arguments: " + error;
}

std::string Agent::callingLine(const PreparedCall& call) {
  return "Calling tool: " + call.name + " with args: " + FormatArgs(call.arguments);
}

// Each "Calling tool" line is written on the event's thread as its call gets
// its slot, so those lines keep the reply's order; each result line is written by the call's
// thread when the call ends, so a slow tool never holds back the lines of the
// others. Every line is one write, never torn. No batch of lines is held
// while a call may run: it would hold back every thread's lines.
Status Agent::runCallsAtOnce(const CancelToken& ctx, std::vector<PreparedCall> calls, std::vector<std::string>& texts,
                             EventFigures& figures, std::optional<LogBatch>& lines) {
  // Shared with the calls: after a cancel they may end after this event.
  auto results = std::make_shared<std::vector<std::string>>(calls.size());
  auto batch = std::make_unique<CallBatch>(ctx, parallelToolCalls_);
  bool started = true;
  for (size_t i = 0; i < calls.size() && started; i++) {
    PreparedCall& call = calls[i];
    if (call.parseError) {
      (*results)[i] = parseErrorText(*call.parseError);
      continue;
    }
    if (batch->Full()) lines.reset();
    const std::string calling = callingLine(call);
    started = batch->Start([&calling] { Log(calling); },
                           [this, results, i, call = std::move(call)] { (*results)[i] = resultText(callTool(call)); });
    if (started) figures.toolCalls++;
  }
  lines.reset();
  if (started && batch->Wait()) {
    for (size_t i = 0; i < texts.size(); i++) texts[i] = std::move((*results)[i]);
    return OK();
  }
  std::lock_guard<std::mutex> lock(abandonedMu_);
  abandoned_.push_back(std::move(batch));
  return Error(ErrorKind::kCanceled, CancelToken::kCanceled).Wrap("tool calls");
}

std::string CutToolResult(std::string text, size_t limit) {
  if (limit == 0 || text.size() <= limit) return text;
  size_t keep = limit;
  // Never half a character: the model service refuses invalid UTF-8.
  for (int back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; back++) keep--;
  std::string marker =
      "... (" + std::to_string(text.size() - keep) + " of " + std::to_string(text.size()) + " bytes cut)";
  text.resize(keep);
  text.append(marker);
  return text;
}

std::string truncate(const std::string& s, size_t maxLen) {
  if (s.size() <= maxLen) return s;
  return s.substr(0, maxLen) + "...";
}

}  // namespace tev
