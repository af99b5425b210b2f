// The chat client: OpenAI-compatible Chat Completions over the HTTP client, with
// retry and doubling back-off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "model/chat_wire.h"
#include "net/http.h"

namespace tev {

// What gateways and organisations ask of every request besides the key.
struct ChatHeaders {
  std::string organization;  // sent as OpenAI-Organization unless empty
  std::string project;       // sent as OpenAI-Project unless empty
  // Sent last, in order; one named like another header of the request (in any
  // case), Authorization included, replaces it.
  std::vector<std::pair<std::string, std::string>> extra;
};

class ChatClient {
 public:
  // The public API's versioned base when baseURL is empty.
  static constexpr const char* kDefaultBaseURL = "https://api.openai.com/v1";

  // timeout bounds each request, the connectivity test's included; 0 for none.
  ChatClient(std::string apiKey, std::string model, float temperature, std::string baseURL, int64_t maxTokens,
      int64_t maxRetries, std::chrono::nanoseconds retryDelay, std::chrono::nanoseconds timeout = {});

  // The model's next message, retrying transient failures.
  Result<ChatMessage> Chat(const CancelToken& ctx, const std::vector<ChatMessage>& messages,
                           const std::vector<FunctionTool>& tools) const;
  // The same with the messages and the tools array encoded already (EncodeFunctionTools).
  // usage, when given, gets the tokens the service says the answered request took
  // (a reply cut at the token limit included); it stays as it was otherwise.
  Result<ChatMessage> ChatEncoded(const CancelToken& ctx, const ChatTranscript& messages,
                                  std::string_view encodedTools, ChatUsage* usage = nullptr) const;

  // One request without retry: "failed to connect to OpenAI API: %w". A request
  // that runs out of time fails with a text that contains "timeout".
  Status TestConnection(const CancelToken& ctx) const;

  // Before the first request; every request, the connectivity test's included, carries them.
  void SetHeaders(const ChatHeaders& headers);
  // Names the reply's token limit "max_completion_tokens" instead of "max_tokens"
  // from now on, as reasoning models require.
  void UseMaxCompletionTokens() { maxCompletionTokens_ = true; }

  // Where every request goes: the base URL without trailing "/", then "/chat/completions".
  const std::string& endpoint() const { return url_; }

 private:
  std::string apiKey_;
  std::string model_;
  float temperature_;
  std::string baseURL_;
  int64_t maxTokens_;
  int64_t maxRetries_;
  std::chrono::nanoseconds retryDelay_;
  std::chrono::nanoseconds timeout_;
  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;  // after the fixed ones
  mutable HttpClient http_;
  // Set at start-up or by the service's first refusal of "max_tokens"; atomic
  // because requests of several events may run side by side.
  mutable std::atomic<bool> maxCompletionTokens_{false};

  Result<ChatRequestBody> requestBody(const ChatTranscript& messages, int64_t maxTokens, float temperature,
                                      std::string_view tools, bool completionTokens) const;
  // Logs the switch the first time a request finds "max_tokens" refused.
  void switchToCompletionTokens() const;
};

// The builder under the name the rest of the agent knows.
std::unique_ptr<ChatClient> NewChatClient(const std::string& apiKey, const std::string& model, float temperature,
                                     const std::string& baseURL, int64_t maxTokens, int64_t maxRetries,
                                     std::chrono::nanoseconds retryDelay, std::chrono::nanoseconds timeout = {});

// Whether a failure may pass on another attempt: an HTTP error by its status
// alone, any other failure by its text.
bool isRetryableError(const Error* err);

}  // namespace tev
