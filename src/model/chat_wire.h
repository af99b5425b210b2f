// The Chat Completions wire format: the records a conversation is made of, their
// encoding in the documented member order, and the decoding of a reply's body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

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
  // A reasoning service's thoughts beside its answer ("reasoning_content",
  // "reasoning"), as it sent them: some refuse the next request unless the
  // assistant message carries them back. Absent when the service sent none.
  std::optional<json> ReasoningContent{};
  std::optional<json> Reasoning{};
  // Why the service ended this reply (its choice's finish_reason); never sent.
  std::string FinishReason{};
};

struct FunctionTool {
  std::string Type = "function";
  std::string Name;
  std::string Description;
  bool Strict = false;
  json Parameters;
};

struct ChatUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
};

struct ChatChoice {
  ChatMessage Message;
  std::string FinishReason;
};

// The "error" member some gateways put in a reply of status 200.
struct ServiceError {
  std::string Message;  // the object's message (a value of another kind as its JSON)
  std::string Code;     // a number as its digits
  std::string Type;
};

struct ChatResponse {
  std::vector<ChatChoice> Choices;
  ChatUsage Usage;
  std::optional<ServiceError> Failure;  // the "error" member, when the reply has one
};

// A successful reply's body. Unknown members are ignored, null leaves a field
// as it is, and a member of the wrong kind fails with a text naming the field.
// The choices' messages carry their finish reasons.
Result<ChatResponse> DecodeChatReply(std::string_view body);

// "model service error: MESSAGE", the message cut as quoted texts are.
Error ServiceErrorText(const ServiceError& e);
// Whether the code or type says another attempt may succeed: server_error,
// rate_limit_exceeded, or an HTTP-like 429 or 5xx.
bool IsTransientServiceError(const ServiceError& e);

// Encodings used on the wire (members in the documented order).
std::string EncodeChatMessage(const ChatMessage& m);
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

 private:
  std::string text_;
  size_t count_ = 0;
};

// What a request holds besides the conversation: zero and empty members are left out.
struct ChatRequestOptions {
  const std::string& model;
  int64_t maxTokens = 0;
  float temperature = 0;
  std::string_view tools;  // the encoded array; empty: none offered
  std::string_view maxTokensName = "max_tokens";  // or "max_completion_tokens"
};

// A request's body in pieces: the conversation and the tool list, the largest
// of it, are sent from where they are rather than copied into one more text.
struct ChatRequestBody {
  std::string head;    // up to the messages
  std::string_view messages;
  std::string middle;  // between the messages and the tools
  std::string_view tools;

  std::vector<std::string_view> Parts() const { return {head, messages, middle, tools, "}"}; }
};

// Fails ("failed to encode request: ...") on a temperature JSON cannot spell.
// The body points into messages and options.tools, which must outlive it.
Result<ChatRequestBody> BuildChatRequestBody(const ChatTranscript& messages, const ChatRequestOptions& options);

}  // namespace tev
