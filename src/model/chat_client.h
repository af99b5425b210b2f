// The chat client: OpenAI-compatible Chat Completions over libcurl, with retry
// and doubling back-off; and the conversion between MCP tools and function tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"
#include "base/json.h"
#include "mcp/records.h"
#include "base/result.h"
#include "base/sync.h"

namespace tev {

struct ChatFunctionCall {
  std::string Name;
  std::string Arguments;
};

struct ChatToolCall {
  std::optional<int64_t> Index;
  std::string ID;
  std::string Type = "function";
  ChatFunctionCall Function;
};

struct ChatMessage {
  std::string Role;
  std::string Content;
  std::string Refusal;
  std::string Name;
  std::optional<ChatFunctionCall> FunctionCall;  // legacy "function_call"
  std::vector<ChatToolCall> ToolCalls;
  std::string ToolCallID;
};

struct FunctionTool {
  std::string Type = "function";
  std::string Name;
  std::string Description;
  bool Strict = false;
  json Parameters;
};

// The message of every choice in a successful reply's body, decoded as Chat
// decodes it.
Result<std::vector<ChatMessage>> DecodeChatReply(std::string_view body);

// A reply's body as Chat reads it, written out whole (each choice's message and
// finish reason, the usage) or as "error: ..."; direct picks the reader of the
// usual reply over the general one, so that tests and fuzzing hold the two to
// one result.
std::string DescribeChatReply(std::string_view body, bool direct);
// How many replies the reader of the usual reply has read on this thread.
std::uint64_t DirectChatReplyCount();

// Encodings used on the wire (members in the documented order).
std::string EncodeChatMessage(const ChatMessage& m);
std::string EncodeFunctionTool(const FunctionTool& t);
// A request's "tools" array, to be made once per tool list ("" for an empty list:
// then a request offers none).
std::string EncodeFunctionTools(const std::vector<FunctionTool>& tools);

// A conversation's messages as every request sends them. A conversation only
// grows, request after request, so each message is encoded once, when it joins.
class ChatTranscript {
 public:
  void Add(const ChatMessage& m);
  // A message encoded already (EncodeChatMessage), such as one that starts every conversation.
  void AddEncoded(std::string_view message);
  // The messages' objects, comma-separated, without the array's brackets.
  const std::string& Text() const { return text_; }
  size_t Size() const { return count_; }

 private:
  std::string text_;
  size_t count_ = 0;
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
  Result<ChatMessage> ChatEncoded(const CancelToken& ctx, const ChatTranscript& messages,
                                  std::string_view encodedTools) const;

  // One request without retry: "failed to connect to OpenAI API: %w". A request
  // that runs out of time fails with a text that contains "timeout".
  Status TestConnection(const CancelToken& ctx) const;

  const std::string& model() const { return model_; }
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
  mutable HttpClient http_;
};

// The builder under the name the rest of the agent knows.
std::unique_ptr<ChatClient> NewChatClient(const std::string& apiKey, const std::string& model, float temperature,
                                     const std::string& baseURL, int64_t maxTokens, int64_t maxRetries,
                                     std::chrono::nanoseconds retryDelay, std::chrono::nanoseconds timeout = {});

bool isRetryableError(const Error* err);

std::vector<FunctionTool> ConvertMCPToolsToOpenAI(const std::vector<Tool>& mcpTools);

struct ParsedToolCall {
  std::string name;
  json arguments;  // an object, or null when the arguments were JSON null
};
// "failed to parse tool arguments: %w" when the arguments are not one JSON object (or
// null); the empty text means no arguments, like null.
Result<ParsedToolCall> ParseToolCall(const ChatToolCall& toolCall);

}  // namespace tev
