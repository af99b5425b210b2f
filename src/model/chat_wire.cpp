/*
 * Turns chat messages, tools and options into the JSON of a Chat Completions request, and a
 * reply's JSON back into structs. Writing appends straight to strings: ChatTranscript collects the
 * encoded messages, and BuildChatRequestBody frames them with the text that goes before and after.
 * Reading parses the whole body first, then walks it with decoders that share one Status, so a
 * failure deep in a message reaches DecodeChatReply. An error object inside a reply is decoded as
 * data, and ServiceErrorText and IsTransientServiceError then give its text and whether to try
 * again.
 */
#include "model/chat_wire.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/json_reader.h"

namespace tev {
namespace {

// ---- Writing ----------------------------------------------------------------

void appendFunctionCall(std::string& out, const ChatFunctionCall& f) {
  out.push_back('{');
  // Either member may be left out, so the comma depends on whether a name was written: arguments
  // alone give {"arguments":"..."}, and two empty fields give {}.
  bool first = true;
  if (!f.Name.empty()) {
    out.append("\"name\":");
    AppendJSONString(out, f.Name);
    first = false;
  }
  if (!f.Arguments.empty()) {
    if (!first) out.push_back(',');
    out.append("\"arguments\":");
    // Arguments already holds JSON text and goes out as a string, so its quotes are escaped a
    // second time.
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
  // The keys and brackets counted here come to 88 bytes, so 128 leaves room. A member added to
  // appendChatMessage must be added here too; a bound that is too small costs another copy, not
  // correctness.
  size_t size = 128 + JSONStringSize(m.Role) + JSONStringSize(m.Content) + JSONStringSize(m.Refusal) +
                JSONStringSize(m.Name) + JSONStringSize(m.ToolCallID);
  for (const std::optional<json>* r : {&m.ReasoningContent, &m.Reasoning}) {
    // A string is measured in place; any other kind has to be serialised just to learn its size.
    if (*r) size += 32 + ((*r)->is_string() ? JSONStringSize((*r)->get_ref<const std::string&>()) : WriteJSON(**r).size());
  }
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
  // Written even when empty, so a message that only carries tool calls still has "content":"".
  AppendJSONString(out, m.Content);
  if (!m.Refusal.empty()) {
    out.append(",\"refusal\":");
    AppendJSONString(out, m.Refusal);
  }
  // Presence decides, not content: a null or an empty string held here is written as well.
  if (m.ReasoningContent) {
    out.append(",\"reasoning_content\":");
    AppendJSON(out, *m.ReasoningContent);
  }
  if (m.Reasoning) {
    out.append(",\"reasoning\":");
    AppendJSON(out, *m.Reasoning);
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
  // The schema goes in as a JSON value, unlike a call's arguments, which are a string.
  AppendJSON(out, t.Parameters);
  out.append("}}");
}

// The shortest decimal that reads back as the same float, so 0.7f goes out as
// 0.7 rather than as the double 0.699999988079071.
Status appendFloat(std::string& out, float v) {
  // JSON has no literal for infinity or NaN.
  if (!std::isfinite(v)) return Error("json: unsupported value: " + FormatNumber(v));
  // The shortest form of a float, such as -1.17549435e-38, takes about 15 characters, so to_chars
  // cannot run out of room.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
  return OK();
}

// ---- Reading ----------------------------------------------------------------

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
  if (const json* v = r.member("reasoning_content")) out.ReasoningContent = *v;
  if (const json* v = r.member("reasoning")) out.Reasoning = *v;
  r.Text("name", out.Name);
  if (const json* f = r.member("function_call")) {
    ChatFunctionCall call;
    decodeFunctionCall(*f, r.path("function_call"), call, st);
    // st may also hold a failure from an earlier member, and then the call is not attached.
    if (st) out.FunctionCall = std::move(call);
  }
  if (const json* calls = r.Array("tool_calls")) {
    for (const auto& item : *calls) {
      ChatToolCall call;
      decodeToolCall(item, r.path("tool_calls"), call, st);
      // Stops at the first bad call, before it is stored; DecodeChatReply then drops the whole
      // reply.
      if (!st) return;
      out.ToolCalls.push_back(std::move(call));
    }
  }
  r.Text("tool_call_id", out.ToolCallID);
}

// A member's text: a string as it is, any other value as its JSON.
std::string anyText(const json& v) { return v.is_string() ? v.get<std::string>() : WriteJSON(v); }

// Gateways differ in what they put there, so no kind is refused: a bare text is
// the message, and an object without one is its own message.
ServiceError decodeServiceError(const json& e) {
  ServiceError out;
  if (!e.is_object()) {
    out.Message = anyText(e);
    return out;
  }
  auto text = [&](const char* key) {
    auto it = e.find(key);
    // A numeric code becomes text, 429 turning into "429", which is the form
    // IsTransientServiceError compares. Missing and null both give an empty string.
    return it == e.end() || it->is_null() ? std::string() : anyText(*it);
  };
  out.Message = text("message");
  out.Code = text("code");
  out.Type = text("type");
  if (out.Message.empty()) out.Message = WriteJSON(e);
  return out;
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
      // ChatClient hands its caller the message without the choice around it, so the reason is
      // copied in.
      choice.Message.FinishReason = choice.FinishReason;
      out.Choices.push_back(std::move(choice));
    }
  }
  if (const json* usage = r.member("usage")) {
    Reader u(*usage, "usage", st);
    u.Int("prompt_tokens", out.Usage.PromptTokens);
    u.Int("completion_tokens", out.Usage.CompletionTokens);
    u.Int("total_tokens", out.Usage.TotalTokens);
  }
  // An error next to choices does not fail the decoding; ChatClient acts on it only when there are
  // no choices.
  if (const json* e = r.member("error")) out.Failure = decodeServiceError(*e);
  return st;
}

}  // namespace

Result<ChatResponse> DecodeChatReply(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return parsed.error();
  ChatResponse out;
  Status st = decodeChatResponse(*parsed, out);
  if (!st) return st.error();
  return out;
}

Error ServiceErrorText(const ServiceError& e) {
  return Error(ErrorKind::kProtocol, "model service error: " + CutText(e.Message, kMaxQuotedBytes));
}

bool IsTransientServiceError(const ServiceError& e) {
  for (const std::string* word : {&e.Code, &e.Type}) {
    if (*word == "server_error" || *word == "rate_limit_exceeded") return true;
  }
  const std::string& code = e.Code;
  // Exactly three digits count as a status: "503" and "429" are transient, "400" is not, and
  // neither is "5000" or "5xx".
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return code == "429" || code[0] == '5';
}

std::string EncodeChatMessage(const ChatMessage& m) {
  std::string out;
  appendChatMessage(out, m);
  return out;
}

std::string EncodeFunctionTools(const std::vector<FunctionTool>& tools) {
  std::string out;
  // Empty text rather than "[]" is what makes BuildChatRequestBody leave the "tools" key out.
  if (tools.empty()) return out;
  out.push_back('[');
  for (size_t i = 0; i < tools.size(); i++) {
    if (i) out.push_back(',');
    appendFunctionTool(out, tools[i]);
  }
  out.push_back(']');
  return out;
}

void ChatTranscript::Add(const ChatMessage& m) {
  // The whole message fits what is reserved here, so a large one is not copied
  // again when the few bytes after its largest text outgrow that text's reserve.
  size_t bound = 1 + encodedSizeBound(m);
  if (text_.capacity() - text_.size() < bound) text_.reserve(text_.size() + bound);
  if (count_++ > 0) text_.push_back(',');
  appendChatMessage(text_, m);
}

// The text is not checked, so it must be one complete message object, as EncodeChatMessage
// returns. The count is shared with Add, so the two may be mixed in any order.
void ChatTranscript::AddEncoded(std::string_view message) {
  if (count_++ > 0) text_.push_back(',');
  text_.append(message);
}

Result<ChatRequestBody> BuildChatRequestBody(const ChatTranscript& messages, const ChatRequestOptions& p) {
  // The pieces join as head, messages, middle, tools. With a limit of 100 and tools present, head
  // ends in "messages":[ and middle is ],"max_tokens":100,"tools": when no temperature is set.
  ChatRequestBody b;
  b.head.append("{\"model\":");
  AppendJSONString(b.head, p.model);
  b.head.append(",\"messages\":[");
  b.middle.push_back(']');
  // Zero means no limit is sent. The name is written without escaping, so it must be a plain key.
  if (p.maxTokens != 0)
    b.middle.append(",\"").append(p.maxTokensName).append("\":").append(std::to_string(p.maxTokens));
  // A temperature of 0 is left out too, so the service's own default applies. NaN differs from 0
  // and so reaches appendFloat, which refuses it.
  if (p.temperature != 0) {
    b.middle.append(",\"temperature\":");
    Status st = appendFloat(b.middle, p.temperature);
    if (!st) return st.error().Wrap("failed to encode request");
  }
  // This key must stay the last thing in middle, because the tools array follows it directly.
  if (!p.tools.empty()) b.middle.append(",\"tools\":");
  b.messages = messages.Text();
  b.tools = p.tools;
  return b;
}

}  // namespace tev
