/*
 * Stores a chat client's settings and gives fixed answers for the operations around it. Chat,
 * TestConnection and ParseToolCall return an error result, the encoders give an empty JSON object,
 * the tool conversion gives an empty list, and no error counts as retryable.
 */
#include "llm.h"

namespace tev {
std::string EncodeChatMessage(const ChatMessage&) { return "{}"; }
std::string EncodeFunctionTool(const FunctionTool&) { return "{}"; }
LLM::LLM(std::string apiKey, std::string model, float temperature, std::string baseURL, int64_t maxTokens,
         int64_t maxRetries, std::chrono::nanoseconds retryDelay)
    : apiKey_(std::move(apiKey)), model_(std::move(model)), temperature_(temperature), baseURL_(std::move(baseURL)),
      maxTokens_(maxTokens), maxRetries_(maxRetries), retryDelay_(retryDelay) {}
Result<ChatMessage> LLM::Chat(const CancelToken&, const std::vector<ChatMessage>&,
                              const std::vector<FunctionTool>&) const {
  return Error("not implemented");
}
Status LLM::TestConnection(const CancelToken&) const { return Error("not implemented"); }
// The caller becomes the sole owner of the client, which holds its own copies of the strings and
// so does not depend on how long the arguments live.
std::unique_ptr<LLM> NewLLMWithRetry(const std::string& apiKey, const std::string& model, float temperature,
                                     const std::string& baseURL, int64_t maxTokens, int64_t maxRetries,
                                     std::chrono::nanoseconds retryDelay) {
  return std::make_unique<LLM>(apiKey, model, temperature, baseURL, maxTokens, maxRetries, retryDelay);
}
bool isRetryableError(const Error*) { return false; }
std::vector<FunctionTool> ConvertMCPToolsToOpenAI(const std::vector<Tool>&) { return {}; }
Result<ParsedToolCall> ParseToolCall(const ChatToolCall&) { return Error("not implemented"); }
}  // namespace tev
