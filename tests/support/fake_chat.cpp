/*
 * Plays the chat service for tests. Each POST runs through handle, which records the request,
 * takes a reply from the script or the default, may hold it until Release, and then sends an
 * error, a raw body or a completion built as JSON. Test threads call the setters and waiters while
 * server threads run handle, so the state they share is guarded by mu_, and cv_ carries news of
 * requests, held replies and releases. A reply is chosen when its request arrives, so script and
 * switches must be set before the request they are meant for.
 */
#include "fake_chat.h"

#include <algorithm>
#include <regex>

#include "base/ascii.h"

namespace tev::testing {

using nlohmann::json;

ChatReply ChatReply::Text(std::string content) {
  ChatReply r;
  r.content = std::move(content);
  return r;
}

// Empty content beside calls goes out as null, and the empty finishReason becomes "tool_calls";
// handle settles both.
ChatReply ChatReply::Calls(std::vector<FakeToolCall> calls, std::string content) {
  ChatReply r;
  r.toolCalls = std::move(calls);
  r.content = std::move(content);
  return r;
}

// Setting body is what makes a reply raw: handle then sends it with this status and content type
// and ignores the message fields. An empty string still counts as set.
ChatReply ChatReply::Http(int status, std::string body, std::string contentType) {
  ChatReply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// Works on a copy, so the reply it is called on stays unheld and can be used again.
ChatReply ChatReply::Held() const {
  ChatReply r = *this;
  r.hold = true;
  return r;
}

FakeChat::FakeChat() {
  // The pattern accepts any prefix, so the "/v1" of BaseURL is not checked. The route is in place
  // before Start, so the first request already finds it.
  server_.server().Post(R"(.*/chat/completions)",
                        [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  server_.Start();
}

FakeChat::~FakeChat() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so that a held handler cannot test the flag, miss the notification and
    // then sleep on. Held handlers have to wake here, as a request still waiting would never
    // finish.
    shuttingDown_ = true;
  }
  cv_.notify_all();
  // Handlers use this object's members: stop serving before they are destroyed.
  server_.Stop();
}

std::string FakeChat::BaseURL() const { return server_.URL() + "/v1"; }

void FakeChat::Push(ChatReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(std::move(reply));
}

void FakeChat::SetDefault(ChatReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = std::move(reply);
}

void FakeChat::SetStrict(bool strict) {
  std::lock_guard<std::mutex> lock(mu_);
  strict_ = strict;
}

// Gives one entry for each matching header, so a repeated header shows up as several values and an
// absent one as an empty vector.
std::vector<std::string> ChatRequest::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (EqualFoldASCII(n, name)) out.push_back(v);
  return out;
}

void FakeChat::SetRefuseMaxTokens(bool refuse) {
  std::lock_guard<std::mutex> lock(mu_);
  refuseMaxTokens_ = refuse;
}

std::vector<ChatRequest> FakeChat::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeChat::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

// Returns false if the timeout passes with fewer than n requests. The count runs from construction
// and is never reset, so a test waiting for its third request passes 3.
bool FakeChat::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

size_t FakeChat::HeldCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

bool FakeChat::WaitForHeld(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_ >= n; });
}

// Bumps a counter instead of setting a flag, so nothing has to be reset for later holds. held_
// drops only as each handler wakes, so HeldCount may still show the old number just after this
// returns.
void FakeChat::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    releases_++;
  }
  cv_.notify_all();
}

namespace {

json errorBody(const std::string& message, const std::string& param, const std::string& code) {
  return {{"error",
           {{"message", message}, {"type", "invalid_request_error"}, {"param", param}, {"code", code}}}};
}

// Accepts both forms of "type": the string "array" and a list that holds it, such as ["array",
// "null"]. The contains test must come first, because reading a missing key of a const json object
// is not allowed.
bool isArraySchema(const json& schema) {
  if (!schema.is_object() || !schema.contains("type")) return false;
  const json& type = schema["type"];
  if (type.is_string()) return type == "array";
  if (type.is_array()) {
    for (const auto& t : type)
      if (t == "array") return true;
  }
  return false;
}

// The first property path (below "properties") whose array schema has no "items".
std::optional<std::string> missingItems(const json& schema, const std::string& context) {
  if (!schema.is_object()) return std::nullopt;
  // An array at the root returns the empty context, which is still a found result; callers must
  // test the optional and not the string.
  if (isArraySchema(schema) && !schema.contains("items")) return context;
  if (schema.contains("properties") && schema["properties"].is_object()) {
    // The path grows on the way down: a property "a" holding a property "b" gives 'properties',
    // 'a', 'properties', 'b'. Keys are visited in the sorted order of the json object, not in the
    // order they were sent.
    for (const auto& [key, sub] : schema["properties"].items()) {
      std::string inner = context.empty() ? "'properties', '" + key + "'" : context + ", 'properties', '" + key + "'";
      if (auto found = missingItems(sub, inner)) return found;
    }
  }
  if (schema.contains("items")) {
    if (auto found = missingItems(schema["items"], context.empty() ? "'items'" : context + ", 'items'"))
      return found;
  }
  return std::nullopt;
}

}  // namespace

// Returns the error body for the first broken rule, or nullopt if none is broken. It reads no
// members, which lets handle call it without mu_.
std::optional<std::string> FakeChat::strictError(const json& body) const {
  static const std::regex kName("^[a-zA-Z0-9_-]{1,64}$");
  if (!body.is_object()) return errorBody("We could not parse the JSON body of your request.", "", "").dump();
  if (body.contains("tools") && body["tools"].is_array()) {
    const json& tools = body["tools"];
    for (size_t i = 0; i < tools.size(); i++) {
      // A tool with no "function" or no "name" ends up with an empty name, which the pattern below
      // refuses because it wants at least one character.
      const json fn = tools[i].value("function", json::object());
      std::string name = fn.value("name", "");
      std::string param = "tools[" + std::to_string(i) + "].function.name";
      if (!std::regex_match(name, kName)) {
        return errorBody("Invalid '" + param +
                             "': string does not match pattern. Expected a string that matches the pattern "
                             "'^[a-zA-Z0-9_-]{1,64}$'.",
                         param, "invalid_value")
            .dump();
      }
      if (auto where = missingItems(fn.value("parameters", json::object()), "")) {
        return errorBody("Invalid schema for function '" + name + "': In context=(" + *where +
                             "), array schema missing items.",
                         "tools[" + std::to_string(i) + "].function.parameters", "invalid_function_parameters")
            .dump();
      }
    }
  }
  if (body.contains("messages") && body["messages"].is_array()) {
    // Ids of the latest assistant tool calls that have no answer yet. After calls a and b, tool
    // messages for a and b pass in either order, but a second one for a is refused.
    std::vector<std::string> open;
    for (size_t i = 0; i < body["messages"].size(); i++) {
      const json& m = body["messages"][i];
      const std::string at = "messages[" + std::to_string(i) + "]";
      std::string role = m.value("role", "");
      if (role == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array()) {
        open.clear();
        for (size_t k = 0; k < m["tool_calls"].size(); k++) {
          const json& c = m["tool_calls"][k];
          std::string param = at + ".tool_calls[" + std::to_string(k) + "].id";
          if (!c.contains("id") || !c["id"].is_string() || c["id"].get<std::string>().empty())
            return errorBody("Missing required parameter: '" + param + "'.", param, "missing_required_parameter").dump();
          open.push_back(c["id"].get<std::string>());
        }
      } else if (role == "tool") {
        if (!m.contains("tool_call_id"))
          return errorBody("Missing required parameter: '" + at + ".tool_call_id'.", at + ".tool_call_id",
                           "missing_required_parameter")
              .dump();
        std::string id = m.value("tool_call_id", "");
        auto it = std::find(open.begin(), open.end(), id);
        if (it == open.end()) {
          return errorBody(
                     "Invalid parameter: messages with role 'tool' must be a response to a preceeding message "
                     "with 'tool_calls'.",
                     "messages.[].role", "")
              .dump();
        }
        open.erase(it);
      } else {
        // Any other message closes the group: with calls a and b, the order a, user, b fails at b.
        open.clear();
      }
    }
  }
  return std::nullopt;
}

// ---- Reasoning services ------------------------------------------------------

void FakeChat::SetRequireReasoning(bool require) {
  std::lock_guard<std::mutex> lock(mu_);
  requireReasoning_ = require;
}

// Reads reasoningByCall_, so the caller must hold mu_. Returns nullopt when there is no messages
// array to check.
std::optional<std::string> FakeChat::reasoningError(const json& body) const {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
  for (const json& m : body["messages"]) {
    if (m.value("role", "") != "assistant" || !m.contains("tool_calls") || !m["tool_calls"].is_array()) continue;
    for (const json& c : m["tool_calls"]) {
      auto sent = reasoningByCall_.find(c.value("id", ""));
      // Only ids recorded by handle are checked; calls that came from elsewhere, or were sent
      // without reasoning, pass.
      if (sent == reasoningByCall_.end()) continue;
      if (!m.contains("reasoning_content") || m["reasoning_content"] != sent->second) {
        return json{{"error",
                     {{"message", "The reasoning_content in the thinking mode must be passed back to the API."},
                      {"type", "invalid_request_error"},
                      {"param", nullptr},
                      {"code", "invalid_request_error"}}}}
            .dump();
      }
    }
  }
  return std::nullopt;
}

void FakeChat::handle(const httplib::Request& req, httplib::Response& res) {
  ChatRequest recorded;
  recorded.path = req.path;
  recorded.authorization = req.get_header_value("Authorization");
  for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(name, value);
  // With exceptions off, a bad body yields a discarded value. It becomes a plain null below, so
  // tests and the later is_object checks see an ordinary json value.
  recorded.body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (recorded.body.is_discarded()) recorded.body = nullptr;

  ChatReply reply;
  bool strict = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    requests_.push_back(recorded);
    if (refuseMaxTokens_ && recorded.body.is_object() && recorded.body.contains("max_tokens")) {
      // This path returns before the notification further down, so it must wake WaitForRequests
      // itself. It also returns before the script is touched.
      cv_.notify_all();
      res.status = 400;
      res.set_content(errorBody("Unsupported parameter: 'max_tokens' is not supported with this model. Use "
                                "'max_completion_tokens' instead.",
                                "max_tokens", "unsupported_parameter")
                          .dump(),
                      "application/json");
      return;
    }
    // The entry is used up on arrival, even if the reasoning or strict check then refuses the
    // request: with one pushed reply and one such refusal, the next request gets the default.
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    } else {
      reply = default_;
    }
    strict = strict_;
    if (requireReasoning_) {
      if (auto refused = reasoningError(recorded.body)) reply = ChatReply::Http(400, *refused);
    }
    // Remembered before the answer leaves, so the client's next request can already be checked
    // against it. Raw bodies are left out because they carry no reasoning field.
    if (requireReasoning_ && reply.reasoningContent && !reply.body) {
      for (const auto& c : reply.toolCalls) reasoningByCall_[c.id] = *reply.reasoningContent;
    }
    cv_.notify_all();
    if (reply.hold) {
      held_++;
      cv_.notify_all();
      // Remembers the count at the start of the hold. If it is 3, the Release that makes it 4 lets
      // this reply go, while a reply held after that sees 4 and waits for the next. The wait gives
      // up mu_, so other requests go on meanwhile.
      uint64_t seen = releases_;
      cv_.wait(lock, [&] { return shuttingDown_ || releases_ != seen; });
      held_--;
    }
  }

  // Runs after the hold, so a refusal of a held request also waits for Release. It takes
  // precedence over a raw body.
  if (strict) {
    if (auto refused = strictError(recorded.body)) {
      res.status = 400;
      res.set_content(*refused, "application/json");
      return;
    }
  }
  if (reply.body) {
    res.status = reply.status;
    res.set_content(*reply.body, reply.contentType);
    return;
  }

  json message = {{"role", "assistant"}};
  // Calls without text give null, while an empty text without calls stays "" unless nullContent is
  // set.
  if ((reply.content.empty() && !reply.toolCalls.empty()) || reply.nullContent) {
    message["content"] = nullptr;
  } else {
    message["content"] = reply.content;
  }
  if (reply.reasoningContent) message["reasoning_content"] = *reply.reasoningContent;
  if (!reply.refusal.empty()) message["refusal"] = reply.refusal;
  if (!reply.toolCalls.empty()) {
    json calls = json::array();
    for (const auto& c : reply.toolCalls) {
      json one = {{"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}};
      // Some services leave the id out.
      if (!c.id.empty()) one["id"] = c.id;
      calls.push_back(std::move(one));
    }
    message["tool_calls"] = calls;
  }
  std::string finish = reply.finishReason;
  if (finish.empty()) finish = reply.toolCalls.empty() ? "stop" : "tool_calls";

  uint64_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only built completions take a number, so refusals and raw replies leave no gap in the ids:
    // the first completion is chatcmpl-fake-1.
    n = ++completions_;
  }
  json out = {{"id", "chatcmpl-fake-" + std::to_string(n)},
              {"object", "chat.completion"},
              {"created", 1700000000},
              {"model", recorded.body.is_object() ? recorded.body.value("model", "") : ""},
              {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
              {"usage", reply.usage}};
  res.status = reply.status;
  res.set_content(out.dump(), "application/json");
}

}  // namespace tev::testing
