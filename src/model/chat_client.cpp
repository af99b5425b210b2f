#include "model/chat_client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <simdjson.h>

#include "base/format.h"
#include "base/json_reader.h"
#include "base/log.h"

namespace tev {
namespace {

// ---- Writing ----------------------------------------------------------------

void appendFunctionCall(std::string& out, const ChatFunctionCall& f) {
  out.push_back('{');
  bool first = true;
  if (!f.Name.empty()) {
    out.append("\"name\":");
    AppendJSONString(out, f.Name);
    first = false;
  }
  if (!f.Arguments.empty()) {
    if (!first) out.push_back(',');
    out.append("\"arguments\":");
    AppendJSONString(out, f.Arguments);
  }
  out.push_back('}');
}

void appendToolCall(std::string& out, const ChatToolCall& c) {
  out.push_back('{');
  if (c.Index) out.append("\"index\":").append(std::to_string(*c.Index)).push_back(',');
  out.append("\"id\":");
  AppendJSONString(out, c.ID);
  out.append(",\"type\":");
  AppendJSONString(out, c.Type);
  out.append(",\"function\":");
  appendFunctionCall(out, c.Function);
  out.push_back('}');
}

// At least the size of appendChatMessage's text for m: the literals of its
// texts, and more than enough for the names and punctuation around them.
size_t encodedSizeBound(const ChatMessage& m) {
  size_t size = 128 + JSONStringSize(m.Role) + JSONStringSize(m.Content) + JSONStringSize(m.Refusal) +
                JSONStringSize(m.Name) + JSONStringSize(m.ToolCallID);
  auto call = [&](const ChatFunctionCall& f) { size += 64 + JSONStringSize(f.Name) + JSONStringSize(f.Arguments); };
  if (m.FunctionCall) call(*m.FunctionCall);
  for (const ChatToolCall& c : m.ToolCalls) {
    size += 96 + JSONStringSize(c.ID) + JSONStringSize(c.Type);
    call(c.Function);
  }
  return size;
}

void appendChatMessage(std::string& out, const ChatMessage& m) {
  out.append("{\"role\":");
  AppendJSONString(out, m.Role);
  out.append(",\"content\":");
  AppendJSONString(out, m.Content);
  if (!m.Refusal.empty()) {
    out.append(",\"refusal\":");
    AppendJSONString(out, m.Refusal);
  }
  if (!m.Name.empty()) {
    out.append(",\"name\":");
    AppendJSONString(out, m.Name);
  }
  if (m.FunctionCall) {
    out.append(",\"function_call\":");
    appendFunctionCall(out, *m.FunctionCall);
  }
  if (!m.ToolCalls.empty()) {
    out.append(",\"tool_calls\":[");
    for (size_t i = 0; i < m.ToolCalls.size(); i++) {
      if (i) out.push_back(',');
      appendToolCall(out, m.ToolCalls[i]);
    }
    out.push_back(']');
  }
  if (!m.ToolCallID.empty()) {
    out.append(",\"tool_call_id\":");
    AppendJSONString(out, m.ToolCallID);
  }
  out.push_back('}');
}

void appendFunctionTool(std::string& out, const FunctionTool& t) {
  out.append("{\"type\":");
  AppendJSONString(out, t.Type);
  out.append(",\"function\":{\"name\":");
  AppendJSONString(out, t.Name);
  if (!t.Description.empty()) {
    out.append(",\"description\":");
    AppendJSONString(out, t.Description);
  }
  if (t.Strict) out.append(",\"strict\":true");
  out.append(",\"parameters\":");
  AppendJSON(out, t.Parameters);
  out.append("}}");
}

// The shortest decimal that reads back as the same float, so 0.7f goes out as
// 0.7 rather than as the double 0.699999988079071.
Status appendFloat(std::string& out, float v) {
  if (!std::isfinite(v)) return Error("json: unsupported value: " + FormatNumber(v));
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
  return OK();
}

struct RequestParts {
  const std::string& model;
  const ChatTranscript& messages;
  int64_t maxTokens = 0;
  float temperature = 0;
  std::string_view tools;  // the encoded array; empty: none offered
};

// A request's body in pieces: the conversation and the tool list, the largest
// of it, are sent from where they are rather than copied into one more text.
struct RequestBody {
  std::string head;    // up to the messages
  std::string_view messages;
  std::string middle;  // between the messages and the tools
  std::string_view tools;

  std::vector<std::string_view> Parts() const { return {head, messages, middle, tools, "}"}; }
};

Result<RequestBody> buildRequestBody(const RequestParts& p) {
  RequestBody b;
  b.head.append("{\"model\":");
  AppendJSONString(b.head, p.model);
  b.head.append(",\"messages\":[");
  b.middle.push_back(']');
  if (p.maxTokens != 0) b.middle.append(",\"max_tokens\":").append(std::to_string(p.maxTokens));
  if (p.temperature != 0) {
    b.middle.append(",\"temperature\":");
    Status st = appendFloat(b.middle, p.temperature);
    if (!st) return st.error().Wrap("failed to encode request");
  }
  if (!p.tools.empty()) b.middle.append(",\"tools\":");
  b.messages = p.messages.Text();
  b.tools = p.tools;
  return b;
}

// ---- Reading ----------------------------------------------------------------

struct ChatUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
};

struct ChatChoice {
  ChatMessage Message;
  std::string FinishReason;
};

struct ChatResponse {
  std::vector<ChatChoice> Choices;
  ChatUsage Usage;
};

using Reader = JSONReader;

void decodeFunctionCall(const json& j, const std::string& where, ChatFunctionCall& out, Status& st) {
  Reader r(j, where, st);
  r.Text("name", out.Name);
  // Some services send the arguments as the object itself rather than as its
  // JSON text; it is kept as that text, as every other reply has it.
  if (const json* args = r.member("arguments"); args && args->is_object()) {
    out.Arguments = WriteJSON(*args);
    return;
  }
  r.Text("arguments", out.Arguments);
}

void decodeToolCall(const json& j, const std::string& where, ChatToolCall& out, Status& st) {
  Reader r(j, where, st);
  r.OptionalInt("index", out.Index);
  r.Text("id", out.ID);
  // A reply without "type" still names a function call; keep what was received.
  out.Type.clear();
  r.Text("type", out.Type);
  if (const json* f = r.member("function")) decodeFunctionCall(*f, r.path("function"), out.Function, st);
}

void decodeChatMessage(const json& j, const std::string& where, ChatMessage& out, Status& st) {
  Reader r(j, where, st);
  r.Text("role", out.Role);
  r.Text("content", out.Content);
  r.Text("refusal", out.Refusal);
  r.Text("name", out.Name);
  if (const json* f = r.member("function_call")) {
    ChatFunctionCall call;
    decodeFunctionCall(*f, r.path("function_call"), call, st);
    if (st) out.FunctionCall = std::move(call);
  }
  if (const json* calls = r.Array("tool_calls")) {
    for (const auto& item : *calls) {
      ChatToolCall call;
      decodeToolCall(item, r.path("tool_calls"), call, st);
      if (!st) return;
      out.ToolCalls.push_back(std::move(call));
    }
  }
  r.Text("tool_call_id", out.ToolCallID);
}

Status decodeChatResponse(const json& j, ChatResponse& out) {
  Status st;
  Reader r(j, "", st);
  if (const json* choices = r.Array("choices")) {
    for (const auto& item : *choices) {
      ChatChoice choice;
      Reader c(item, "choices", st);
      if (const json* m = c.member("message")) decodeChatMessage(*m, "choices.message", choice.Message, st);
      c.Text("finish_reason", choice.FinishReason);
      if (!st) return st;
      out.Choices.push_back(std::move(choice));
    }
  }
  if (const json* usage = r.member("usage")) {
    Reader u(*usage, "usage", st);
    u.Int("prompt_tokens", out.Usage.PromptTokens);
    u.Int("completion_tokens", out.Usage.CompletionTokens);
    u.Int("total_tokens", out.Usage.TotalTokens);
  }
  return st;
}

// The usual reply read straight from the faster parser's tree. Anything else
// (a member of another kind, a known member twice, arguments as an object, a
// count that is not a plain integer) gives up, and decodeChatResponse reads the
// reply instead, with its errors: both must read every reply the same.
namespace direct {

using simdjson::dom::element;

// null leaves the field as it is, as JSONReader does.
bool text(const element& v, std::string& out) {
  if (v.is_null()) return true;
  std::string_view s;
  if (v.get(s)) return false;
  out.assign(s.data(), s.size());
  return true;
}

bool integer(const element& v, int64_t& out) {
  return v.is_null() || (v.type() == simdjson::dom::element_type::INT64 && !v.get(out));
}

// null leaves the list as it is; an array adds one record for each item, which read reads.
template <typename T, typename Read>
bool list(const element& v, std::vector<T>& out, const Read& read) {
  if (v.is_null()) return true;
  simdjson::dom::array items;
  if (v.get(items)) return false;
  for (auto item : items)
    if (!read(item, out.emplace_back())) return false;
  return true;
}

bool functionCall(const element& e, ChatFunctionCall& out) {
  return ReadKnownMembers(e, {"name", "arguments"}, [&](size_t i, const element& v) {
    if (i == 0) return text(v, out.Name);
    return !v.is_object() && text(v, out.Arguments);
  });
}

bool toolCall(const element& e, ChatToolCall& out) {
  out.Type.clear();
  if (e.is_null()) return true;
  return ReadKnownMembers(e, {"index", "id", "type", "function"}, [&](size_t i, const element& v) {
    switch (i) {
      case 0: {
        int64_t n = 0;
        if (!integer(v, n)) return false;
        if (!v.is_null()) out.Index = n;
        return true;
      }
      case 1: return text(v, out.ID);
      case 2: return text(v, out.Type);
      default: return v.is_null() || functionCall(v, out.Function);
    }
  });
}

bool message(const element& e, ChatMessage& out) {
  return ReadKnownMembers(
      e, {"role", "content", "refusal", "name", "function_call", "tool_calls", "tool_call_id"},
      [&](size_t i, const element& v) {
        switch (i) {
          case 0: return text(v, out.Role);
          case 1: return text(v, out.Content);
          case 2: return text(v, out.Refusal);
          case 3: return text(v, out.Name);
          case 4: {
            if (v.is_null()) return true;
            ChatFunctionCall call;
            if (!functionCall(v, call)) return false;
            out.FunctionCall = std::move(call);
            return true;
          }
          case 5: return list(v, out.ToolCalls, toolCall);
          default: return text(v, out.ToolCallID);
        }
      });
}

bool choice(const element& e, ChatChoice& out) {
  if (e.is_null()) return true;
  return ReadKnownMembers(e, {"message", "finish_reason"}, [&](size_t i, const element& v) {
    if (i == 0) return v.is_null() || message(v, out.Message);
    return text(v, out.FinishReason);
  });
}

bool usage(const element& e, ChatUsage& out) {
  return ReadKnownMembers(e, {"prompt_tokens", "completion_tokens", "total_tokens"}, [&](size_t i, const element& v) {
    return integer(v, i == 0 ? out.PromptTokens : i == 1 ? out.CompletionTokens : out.TotalTokens);
  });
}

bool response(const element& root, ChatResponse& out) {
  return ReadKnownMembers(root, {"choices", "usage"}, [&](size_t i, const element& v) {
    if (i == 1) return v.is_null() || usage(v, out.Usage);
    return list(v, out.Choices, choice);
  });
}

}  // namespace direct

thread_local std::uint64_t directReplies = 0;

Result<ChatResponse> decodeChatBody(std::string_view body, bool allowDirect = true) {
  ChatResponse out;
  if (allowDirect && ReadFastJSON(body, [&](const simdjson::dom::element& root) { return direct::response(root, out); })) {
    directReplies++;
    return out;
  }
  auto parsed = ParseJSON(body);
  if (!parsed) return parsed.error();
  out = ChatResponse{};
  Status st = decodeChatResponse(*parsed, out);
  if (!st) return st.error();
  return out;
}

// ---- The exchange -----------------------------------------------------------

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
        return Error(head + ", message: " + CutText(message, kMaxQuotedBytes));
      }
    }
  }
  replyDetails = ReplyDetails(resp, url);
  return Error(head + ", body: " + CutText(resp.body, kMaxQuotedBytes));
}

// On an error about a reply that is not the JSON expected, replyDetails says
// what came back from where; it is kept apart so that the retry decision reads
// only the service's own words (a URL holding "5000" must not make a 404 transient).
Result<ChatResponse> createChatCompletion(HttpClient& http, const std::string& url, const std::string& apiKey,
                                          std::chrono::nanoseconds timeout, const CancelToken& ctx,
                                          const RequestBody& body, std::string& replyDetails) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  if (!apiKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + apiKey);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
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
  if (resp->status < 200 || resp->status > 399) return statusError(*resp, url, replyDetails);

  auto out = decodeChatBody(resp->body);
  if (!out) replyDetails = ReplyDetails(*resp, url);
  return out;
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

Result<std::vector<ChatMessage>> DecodeChatReply(std::string_view body) {
  auto reply = decodeChatBody(body);
  if (!reply) return reply.error();
  std::vector<ChatMessage> messages;
  for (ChatChoice& choice : reply->Choices) messages.push_back(std::move(choice.Message));
  return messages;
}

std::string DescribeChatReply(std::string_view body, bool direct) {
  auto reply = decodeChatBody(body, direct);
  if (!reply) return "error: " + reply.error().message();
  std::string out;
  for (const ChatChoice& c : reply->Choices) {
    appendChatMessage(out, c.Message);
    out.append(" finish_reason=").append(c.FinishReason).push_back('\n');
  }
  out.append("usage=" + std::to_string(reply->Usage.PromptTokens) + "/" + std::to_string(reply->Usage.CompletionTokens) +
             "/" + std::to_string(reply->Usage.TotalTokens));
  return out;
}

std::uint64_t DirectChatReplyCount() { return directReplies; }

std::string EncodeChatMessage(const ChatMessage& m) {
  std::string out;
  appendChatMessage(out, m);
  return out;
}

std::string EncodeFunctionTools(const std::vector<FunctionTool>& tools) {
  std::string out;
  if (tools.empty()) return out;
  out.push_back('[');
  for (size_t i = 0; i < tools.size(); i++) {
    if (i) out.push_back(',');
    appendFunctionTool(out, tools[i]);
  }
  out.push_back(']');
  return out;
}

std::string EncodeFunctionTool(const FunctionTool& t) {
  std::string out;
  appendFunctionTool(out, t);
  return out;
}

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

void ChatTranscript::Add(const ChatMessage& m) {
  // The whole message fits what is reserved here, so a large one is not copied
  // again when the few bytes after its largest text outgrow that text's reserve.
  size_t bound = 1 + encodedSizeBound(m);
  if (text_.capacity() - text_.size() < bound) text_.reserve(text_.size() + bound);
  if (count_++ > 0) text_.push_back(',');
  appendChatMessage(text_, m);
}

void ChatTranscript::AddEncoded(std::string_view message) {
  if (count_++ > 0) text_.push_back(',');
  text_.append(message);
}

Result<ChatMessage> ChatClient::Chat(const CancelToken& ctx, const std::vector<ChatMessage>& messages,
                              const std::vector<FunctionTool>& tools) const {
  ChatTranscript transcript;
  for (const ChatMessage& m : messages) transcript.Add(m);
  return ChatEncoded(ctx, transcript, EncodeFunctionTools(tools));
}

Result<ChatMessage> ChatClient::ChatEncoded(const CancelToken& ctx, const ChatTranscript& messages,
                                     std::string_view encodedTools) const {
  auto body = buildRequestBody({model_, messages, maxTokens_, temperature_, encodedTools});
  std::chrono::nanoseconds delay = retryDelay_;
  std::optional<Error> lastErr;
  int64_t attempt = 0;
  for (; attempt <= maxRetries_; attempt++) {
    if (ctx.Cancelled()) return Error(CancelToken::kCanceled).Wrap("context canceled");

    std::string replyDetails;
    Result<ChatResponse> resp = body ? createChatCompletion(http_, url_, apiKey_, timeout_, ctx, *body, replyDetails)
                                     : Result<ChatResponse>(body.error());
    if (resp) {
      if (resp->Choices.empty()) return Error("no response choices returned");
      const ChatChoice& first = resp->Choices.front();
      if (first.FinishReason == "length") {
        return Error("response truncated: model hit token limit (finish_reason: length). Consider increasing "
                     "OPENAI_MAX_TOKENS (current: " +
                     std::to_string(maxTokens_) + "). Usage: prompt=" + std::to_string(resp->Usage.PromptTokens) +
                     ", completion=" + std::to_string(resp->Usage.CompletionTokens) +
                     ", total=" + std::to_string(resp->Usage.TotalTokens));
      }
      return first.Message;
    }

    const bool retryable = isRetryableError(&resp.error());
    lastErr = Error(resp.error().message() + replyDetails);
    if (!retryable) return lastErr->Wrap("failed to create chat completion");
    if (attempt == maxRetries_) break;

    // The error text may hold "%", so no printf formatting here.
    Log("LLM request failed (attempt " + std::to_string(attempt + 1) + "/" + std::to_string(maxRetries_) +
        "): " + lastErr->message() + ". Retrying in " + FormatDuration(delay) + "...");
    Select wait;
    int cancelled = wait.Done(ctx.Done());
    wait.After(std::clamp(delay, -kMaxDelay, kMaxDelay));
    if (wait.Wait() == cancelled) {
      return Error(CancelToken::kCanceled).Wrap("context canceled during retry wait");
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
  auto body = buildRequestBody({model_, hello, 100, 0, {}});
  if (!body) return body.error().Wrap("failed to connect to OpenAI API");
  std::string replyDetails;
  auto resp = createChatCompletion(http_, url_, apiKey_, timeout_, ctx, *body, replyDetails);
  if (!resp) return Error(resp.error().message() + replyDetails).Wrap("failed to connect to OpenAI API");
  return OK();
}

std::unique_ptr<ChatClient> NewChatClient(const std::string& apiKey, const std::string& model, float temperature,
                                     const std::string& baseURL, int64_t maxTokens, int64_t maxRetries,
                                     std::chrono::nanoseconds retryDelay, std::chrono::nanoseconds timeout) {
  return std::make_unique<ChatClient>(apiKey, model, temperature, baseURL, maxTokens, maxRetries, retryDelay, timeout);
}

bool isRetryableError(const Error* err) {
  if (!err) return false;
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

std::vector<FunctionTool> ConvertMCPToolsToOpenAI(const std::vector<Tool>& mcpTools) {
  std::vector<FunctionTool> out;
  out.reserve(mcpTools.size());
  for (const Tool& tool : mcpTools) {
    json properties = json::object();
    for (const auto& [name, prop] : tool.InputSchema.Properties) {
      json p = json::object();
      p["type"] = prop.Type;
      p["description"] = prop.Description;
      if (prop.Type == "object") p["additionalProperties"] = true;
      // The public service refuses an array parameter without an element schema.
      if (prop.Items) {
        p["items"] = *prop.Items;
      } else if (prop.Type == "array") {
        p["items"] = json::object();
      }
      properties[name] = std::move(p);
    }
    json parameters = json::object();
    parameters["type"] = tool.InputSchema.Type;
    parameters["properties"] = std::move(properties);
    if (!tool.InputSchema.Required.empty()) parameters["required"] = tool.InputSchema.Required;

    FunctionTool ft;
    ft.Name = tool.Name;
    ft.Description = tool.Description;
    ft.Parameters = std::move(parameters);
    out.push_back(std::move(ft));
  }
  return out;
}

Result<ParsedToolCall> ParseToolCall(const ChatToolCall& toolCall) {
  // What some services send for a tool without parameters.
  if (toolCall.Function.Arguments.empty()) return ParsedToolCall{toolCall.Function.Name, json()};
  auto parsed = ParseJSON(toolCall.Function.Arguments);
  if (!parsed) return parsed.error().Wrap("failed to parse tool arguments");
  if (!parsed->is_object() && !parsed->is_null()) {
    return Error(std::string("cannot decode ") + JSONKindName(*parsed) + " as an argument table")
        .Wrap("failed to parse tool arguments");
  }
  NumbersToDouble(*parsed);
  return ParsedToolCall{toolCall.Function.Name, std::move(*parsed)};
}

}  // namespace tev
