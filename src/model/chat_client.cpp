#include "model/chat_client.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/figures.h"
#include "base/ascii.h"
#include "base/format.h"
#include "base/log.h"
#include "model/retry_policy.h"

namespace tev {
namespace {

// What a failed reply tells besides its error.
struct ReplyFacts {
  // Set when the body is not the JSON error object expected.
  std::string details;
  RetryHints hints;
  bool refusesMaxTokens = false;
};

// Reasoning models answer "Unsupported parameter: 'max_tokens' is not supported
// with this model"; the match stays narrow so that no other 400 is resent.
bool refusesMaxTokens(const HttpResponse& resp) {
  if (resp.status != 400) return false;
  auto holds = [&](std::string_view word) { return ContainsFoldASCII(resp.body, word); };
  return holds("max_tokens") && (holds("unsupported") || holds("not supported"));
}

// replyDetails is set when the body is not the JSON error object expected.
Error statusError(const HttpResponse& resp, const std::string& url, std::string& replyDetails) {
  std::string head = "error, status code: " + std::to_string(resp.status) + ", status: " + resp.statusLine;
  if (resp.contentType.rfind("application/json", 0) == 0) {
    auto parsed = ParseJSON(resp.body);
    if (parsed && parsed->is_object()) {
      auto it = parsed->find("error");
      if (it != parsed->end() && it->is_object()) {
        std::string message;
        auto m = it->find("message");
        if (m != it->end() && m->is_string()) {
          message = m->get<std::string>();
        } else if (m != it->end() && !m->is_null()) {
          message = WriteJSON(*m);
        }
        return Error::HTTPStatus(resp.status, head + ", message: " + CutText(message, kMaxQuotedBytes));
      }
    }
  }
  replyDetails = ReplyDetails(resp, url);
  return Error::HTTPStatus(resp.status, head + ", body: " + CutText(resp.body, kMaxQuotedBytes));
}

// e with what came back from where after its text; the kind stays.
Error withReplyDetails(const Error& e, const std::string& replyDetails) {
  if (replyDetails.empty()) return e;
  if (e.kind() == ErrorKind::kHTTPStatus) return Error::HTTPStatus(e.status(), e.message() + replyDetails);
  return Error(e.kind(), e.message() + replyDetails);
}

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A header named like one already there replaces it, so that a gateway may ask
// for its own Authorization.
void addHeaders(HttpHeaders& to, const HttpHeaders& more) {
  for (const auto& header : more) {
    std::erase_if(to, [&](const auto& h) { return EqualFoldASCII(h.first, header.first); });
    to.push_back(header);
  }
}

// On an error about a reply that is not the JSON expected, facts.details says
// what came back from where; it is kept apart so that the retry decision of a
// failure without a status reads only the service's own words (a URL holding
// "timeout" must not make a broken reply transient).
Result<ChatResponse> createChatCompletion(HttpClient& http, const std::string& url, const std::string& apiKey,
                                       const HttpHeaders& headers, std::chrono::nanoseconds timeout,
                                       const CancelToken& ctx, const ChatRequestBody& body, ReplyFacts& facts) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  if (!apiKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + apiKey);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  addHeaders(req.headers, headers);
  std::vector<std::string_view> parts = body.Parts();
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  if (size <= kJoinedBodyBytes) {
    for (std::string_view part : parts) req.body.append(part);
  } else {
    req.bodyParts = std::move(parts);
  }
  // A model may think for minutes, so the limit is generous; cancellation still
  // ends a request at once.
  if (timeout > std::chrono::nanoseconds::zero())
    req.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  req.connectTimeout = std::chrono::seconds(30);
  req.tcpKeepAlive = true;

  auto resp = http.Do(req, &ctx.Done());
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status > 399) {
    facts.hints = ReadRetryHints(*resp, std::chrono::system_clock::now());
    facts.refusesMaxTokens = refusesMaxTokens(*resp);
    return statusError(*resp, url, facts.details);
  }

  auto out = DecodeChatReply(resp->body);
  if (out) return out;
  facts.details = ReplyDetails(*resp, url);
  return Error(ErrorKind::kProtocol, out.error().message());
}

std::string chatCompletionsURL(const std::string& baseURL) {
  std::string base = baseURL.empty() ? ChatClient::kDefaultBaseURL : baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::nanoseconds::max() / 4;

// Doubling without a practical bound, saturating rather than overflowing.
std::chrono::nanoseconds doubled(std::chrono::nanoseconds d) {
  if (d > kMaxDelay / 2) return kMaxDelay;
  if (d < -kMaxDelay / 2) return -kMaxDelay;
  return d * 2;
}

}  // namespace

ChatClient::ChatClient(std::string apiKey, std::string model, float temperature, std::string baseURL, int64_t maxTokens,
         int64_t maxRetries, std::chrono::nanoseconds retryDelay, std::chrono::nanoseconds timeout)
    : apiKey_(std::move(apiKey)),
      model_(std::move(model)),
      temperature_(temperature),
      baseURL_(std::move(baseURL)),
      maxTokens_(maxTokens),
      maxRetries_(maxRetries),
      retryDelay_(retryDelay),
      timeout_(timeout),
      url_(chatCompletionsURL(baseURL_)) {}

void ChatClient::SetHeaders(const ChatHeaders& headers) {
  headers_.clear();
  if (!headers.organization.empty()) headers_.emplace_back("OpenAI-Organization", headers.organization);
  if (!headers.project.empty()) headers_.emplace_back("OpenAI-Project", headers.project);
  addHeaders(headers_, headers.extra);
}

Result<ChatMessage> ChatClient::Chat(const CancelToken& ctx, const std::vector<ChatMessage>& messages,
                              const std::vector<FunctionTool>& tools) const {
  ChatTranscript transcript;
  for (const ChatMessage& m : messages) transcript.Add(m);
  return ChatEncoded(ctx, transcript, EncodeFunctionTools(tools));
}

Result<ChatMessage> ChatClient::ChatEncoded(const CancelToken& ctx, const ChatTranscript& messages,
                                     std::string_view encodedTools, ChatUsage* usage) const {
  ModelRequestRecord record;
  bool completionTokens = maxCompletionTokens_;
  auto body = requestBody(messages, maxTokens_, temperature_, encodedTools, completionTokens);
  std::chrono::nanoseconds delay = retryDelay_;
  std::optional<Error> lastErr;
  int64_t attempt = 0;
  for (; attempt <= maxRetries_; attempt++) {
    if (ctx.Cancelled()) return Error(ErrorKind::kCanceled, CancelToken::kCanceled).Wrap("context canceled");

    ReplyFacts facts;
    Result<ChatResponse> resp = body ? createChatCompletion(http_, url_, apiKey_, headers_, timeout_, ctx, *body, facts)
                                     : Result<ChatResponse>(body.error());
    // A gateway's error inside a 200 reply: its code or type says whether to try again.
    std::optional<bool> transient;
    if (resp && resp->Choices.empty() && resp->Failure) {
      transient = IsTransientServiceError(*resp->Failure);
      resp = ServiceErrorText(*resp->Failure);
    }
    if (resp) {
      CountModelTokens(resp->Usage.PromptTokens, resp->Usage.CompletionTokens);
      if (resp->Choices.empty()) return Error(ErrorKind::kProtocol, "no response choices returned");
      if (usage) *usage = resp->Usage;
      const ChatChoice& first = resp->Choices.front();
      if (first.FinishReason == "length") {
        return Error("response truncated: model hit token limit (finish_reason: length). Consider increasing "
                     "OPENAI_MAX_TOKENS (current: " +
                     std::to_string(maxTokens_) + "). Usage: prompt=" + std::to_string(resp->Usage.PromptTokens) +
                     ", completion=" + std::to_string(resp->Usage.CompletionTokens) +
                     ", total=" + std::to_string(resp->Usage.TotalTokens));
      }
      record.ok = true;
      return first.Message;
    }

    if (facts.refusesMaxTokens && !completionTokens && maxTokens_ != 0) {
      // The same request under the other name: a correction, not a retry.
      switchToCompletionTokens();
      completionTokens = true;
      body = requestBody(messages, maxTokens_, temperature_, encodedTools, completionTokens);
      attempt--;
      continue;
    }

    const bool retryable = transient ? *transient : facts.hints.shouldRetry.value_or(isRetryableError(&resp.error()));
    lastErr = withReplyDetails(resp.error(), facts.details);
    if (!retryable) return lastErr->Wrap("failed to create chat completion");
    if (attempt == maxRetries_) break;

    // A service that says when to come back is believed; the doubling goes on
    // underneath for the attempts after.
    const std::chrono::nanoseconds wait = facts.hints.retryAfter.value_or(delay);
    // The error text may hold "%", so no printf formatting here.
    Log("LLM request failed (attempt " + std::to_string(attempt + 1) + "/" + std::to_string(maxRetries_) +
        "): " + lastErr->message() + ". Retrying in " + FormatDuration(wait) + "...");
    Select waiting;
    int cancelled = waiting.Done(ctx.Done());
    waiting.After(std::clamp(wait, -kMaxDelay, kMaxDelay));
    if (waiting.Wait() == cancelled) {
      return Error(ErrorKind::kCanceled, CancelToken::kCanceled).Wrap("context canceled during retry wait");
    }
    delay = doubled(delay);
  }
  const int64_t attempts = lastErr ? attempt + 1 : 0;
  Error cause = lastErr ? *lastErr : Error("no attempt was made");
  return cause.Wrap("failed to create chat completion after " + std::to_string(attempts) + " retries");
}

Status ChatClient::TestConnection(const CancelToken& ctx) const {
  ChatTranscript hello;
  hello.Add(ChatMessage{"user", "Hello", "", "", std::nullopt, {}, ""});
  // The check asks for few tokens, and for none where replies have no limit.
  const int64_t limit = maxTokens_ != 0 ? 100 : 0;
  bool completionTokens = maxCompletionTokens_;
  for (;;) {
    auto body = requestBody(hello, limit, 0, {}, completionTokens);
    if (!body) return body.error().Wrap("failed to connect to OpenAI API");
    ReplyFacts facts;
    auto resp = createChatCompletion(http_, url_, apiKey_, headers_, timeout_, ctx, *body, facts);
    // A gateway's error inside a 200 reply is no answer: the key or the model may be wrong.
    if (resp && resp->Choices.empty() && resp->Failure) resp = ServiceErrorText(*resp->Failure);
    if (resp) return OK();
    if (facts.refusesMaxTokens && !completionTokens && limit != 0) {
      switchToCompletionTokens();
      completionTokens = true;
      continue;
    }
    return withReplyDetails(resp.error(), facts.details).Wrap("failed to connect to OpenAI API");
  }
}

Result<ChatRequestBody> ChatClient::requestBody(const ChatTranscript& messages, int64_t maxTokens, float temperature,
                                                std::string_view tools, bool completionTokens) const {
  return BuildChatRequestBody(
      messages, {model_, maxTokens, temperature, tools, completionTokens ? "max_completion_tokens" : "max_tokens"});
}

void ChatClient::switchToCompletionTokens() const {
  if (!maxCompletionTokens_.exchange(true)) Log("The model service refuses max_tokens; using max_completion_tokens");
}

std::unique_ptr<ChatClient> NewChatClient(const std::string& apiKey, const std::string& model, float temperature,
                                     const std::string& baseURL, int64_t maxTokens, int64_t maxRetries,
                                     std::chrono::nanoseconds retryDelay, std::chrono::nanoseconds timeout) {
  return std::make_unique<ChatClient>(apiKey, model, temperature, baseURL, maxTokens, maxRetries, retryDelay, timeout);
}

bool isRetryableError(const Error* err) {
  if (!err) return false;
  // Words of a body decide nothing: "135000 tokens" holds "500".
  if (err->kind() == ErrorKind::kHTTPStatus && err->status() != 0) return IsRetryableStatus(err->status());
  const std::string& text = err->message();
  if (text.find("context canceled") != std::string::npos ||
      text.find("context deadline exceeded") != std::string::npos)
    return true;
  static constexpr const char* retryablePatterns[] = {
      "connection refused", "connection reset",   "connection closed",   "network is unreachable",
      "no route to host",   "timeout",            "i/o timeout",         "temporary failure",
      "server misbehaving", "service unavailable", "too many requests", "rate limit",
      "429",                "500",                "502",                 "503",
      "504",
  };
  std::string lowered = text;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* pattern : retryablePatterns) {
    if (lowered.find(pattern) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tev
