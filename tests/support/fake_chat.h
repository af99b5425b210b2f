// A scripted OpenAI-compatible chat-completions service on a loopback port:
// replies are taken from a script (then a default), every request is recorded,
// and a strict mode refuses requests the way the public service does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_util.h"

namespace tev::testing {

struct FakeToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// One answer of the service: an assistant message, or a raw HTTP reply when body is set.
struct ChatReply {
  std::string content;
  std::vector<FakeToolCall> toolCalls;
  // Empty: "tool_calls" when there are tool calls, else "stop".
  std::string finishReason;
  nlohmann::json usage = {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};

  int status = 200;
  std::optional<std::string> body;
  std::string contentType = "application/json";

  // Wait for Release() (or the service's end) before answering.
  bool hold = false;

  // What reasoning and refusing services add to the message; content null
  // rather than "" when nullContent is set.
  std::optional<nlohmann::json> reasoningContent;
  std::string refusal;
  bool nullContent = false;

  static ChatReply Text(std::string content);
  static ChatReply Calls(std::vector<FakeToolCall> calls, std::string content = "");
  static ChatReply Http(int status, std::string body, std::string contentType = "application/json");
  ChatReply Held() const;
};

struct ChatRequest {
  std::string path;
  std::string authorization;
  nlohmann::json body;  // null when the body was not JSON

  // Every header that arrived (sorted by name, as the server keeps them).
  std::vector<std::pair<std::string, std::string>> headers;
  // The values of the headers with this name, in any case.
  std::vector<std::string> HeaderValues(const std::string& name) const;
};

class FakeChat {
 public:
  FakeChat();
  ~FakeChat();
  FakeChat(const FakeChat&) = delete;
  FakeChat& operator=(const FakeChat&) = delete;

  // The base URL to configure (ends in "/v1").
  std::string BaseURL() const;

  void Push(ChatReply reply);
  // Used once the script is empty; initially an empty assistant text.
  void SetDefault(ChatReply reply);
  // Refuse tool names outside ^[a-zA-Z0-9_-]{1,64}$, array parameters without
  // "items", and tool messages that answer no earlier tool call.
  void SetStrict(bool strict);

  // Answer every request that holds "max_tokens" with the 400 of a reasoning
  // model, leaving the script as it is.
  void SetRefuseMaxTokens(bool refuse);

  std::vector<ChatRequest> Requests() const;
  size_t RequestCount() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // As a service in thinking mode does: a request whose assistant message lacks
  // the reasoning_content this service sent with its tool calls fails with 400.
  void SetRequireReasoning(bool require);

  // Replies waiting in hold right now.
  size_t HeldCount() const;
  bool WaitForHeld(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Lets every reply that is held now go; later held replies wait again.
  void Release();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  std::optional<std::string> strictError(const nlohmann::json& body) const;
  std::optional<std::string> reasoningError(const nlohmann::json& body) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<ChatReply> script_;
  ChatReply default_;
  bool strict_ = false;
  bool refuseMaxTokens_ = false;
  std::vector<ChatRequest> requests_;
  size_t held_ = 0;
  uint64_t releases_ = 0;
  bool shuttingDown_ = false;
  uint64_t completions_ = 0;
  bool requireReasoning_ = false;
  // The reasoning sent with each tool call, by the call's id.
  std::map<std::string, nlohmann::json> reasoningByCall_;
  FakeServer server_;
};

}  // namespace tev::testing
