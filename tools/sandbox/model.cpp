/*
 * Picks a canned chat-completions answer from the shape of the conversation. Reply checks the
 * bearer key, then the JSON, then scans the messages: a lone "Hello" gets a greeting, an event
 * prompt gets a call to the mutate tool, and an event prompt with a tool result gets a closing
 * sentence. Nothing about a conversation is kept between requests; its stage is read from the
 * messages each time, and the one thing that changes is the atomic counter numbering the replies.
 * The helpers return an empty string for what they can't find, and Reply branches on that.
 */
#include "model.h"

#include <ctime>
#include <regex>

namespace tev::sandbox {
namespace {

// The message goes to the client in the error body and, prefixed with "refused: ", into the
// summary that the caller logs.
ModelReply ApiError(int status, const std::string& message, const char* type, const char* code) {
  return ModelReply{status,
                    Json{{"error", Json{{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}},
                    "refused: " + message};
}

// Content is a string, or a list of parts of which the text parts count.
std::string ContentText(const Json& message) {
  // A missing content, or one that is neither string nor array, gives an empty string. A part
  // whose "type" is not a string makes value() throw, which Reply answers with a 400.
  auto it = message.find("content");
  if (it == message.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  std::string out;
  if (it->is_array())
    for (const auto& part : *it)
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string())
        out += part["text"].get<std::string>();
  // Parts are joined with nothing between them: texts "ab" and "cd" give "abcd".
  return out;
}

// A missing or non-string role gives an empty string, which matches none of the roles Reply looks
// for.
std::string Role(const Json& message) {
  auto it = message.find("role");
  return it != message.end() && it->is_string() ? it->get<std::string>() : "";
}

// The text between after and the next line feed (or the end).
std::string LineAfter(const std::string& text, const std::string& after) {
  // Only the first occurrence of the marker counts. In "Event URI: x\nmore" with the marker "Event
  // URI: " the result is "x"; without the marker it is empty.
  size_t p = text.find(after);
  if (p == std::string::npos) return "";
  p += after.size();
  size_t end = text.find('\n', p);
  return text.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

// The task title (or message text) in the event's data, when it has one.
std::string Subject(const std::string& prompt) {
  // Cuts the JSON out of the prompt: it starts after the marker and ends at the blank line before
  // "Please process", or at the end of the prompt when that closing text is absent.
  std::string data;
  size_t p = prompt.find("Event Data: ");
  if (p != std::string::npos) {
    // 12 is the length of "Event Data: " with its trailing space; the two must change together.
    p += 12;
    size_t end = prompt.find("\n\nPlease process", p);
    data = prompt.substr(p, end == std::string::npos ? std::string::npos : end - p);
  }
  // A prompt without the marker leaves data empty, so it ends here as well, with no subject.
  auto parsed = ParseJson(data);
  if (!parsed || !parsed->is_object()) return "";
  // The order is the preference: title first, and content only when the title is missing, empty or
  // not a string.
  for (const char* key : {"title", "content"})
    if (auto it = parsed->find(key); it != parsed->end() && it->is_string() && !it->get<std::string>().empty())
      return Clip(it->get<std::string>(), 80);
  return "";
}

// Takes the first offered function named "mutate" or ending in it, since a client may prefix its
// tool names. For "tev_mutate" (10 characters) the comparison starts at 4 and covers the last 6.
// The full name is returned because the call has to use the name the client offered.
std::string FindMutateTool(const Json& request) {
  auto tools = request.find("tools");
  if (tools == request.end() || !tools->is_array()) return "";
  for (const auto& t : *tools) {
    if (!t.is_object() || !t.contains("function") || !t["function"].is_object()) continue;
    std::string name = t["function"].value("name", "");
    if (name == "mutate" || (name.size() > 6 && name.compare(name.size() - 6, 6, "mutate") == 0)) return name;
  }
  return "";
}

Json Usage(const Json& request, const std::string& reply) {
  // A rough count: about four bytes a token.
  long prompt = static_cast<long>(Dump(request.value("messages", Json::array())).size() / 4);
  // The added 1 keeps the count above zero for short replies: 3 bytes give 0 + 1 = 1, 40 bytes
  // give 11.
  long completion = static_cast<long>(reply.size() / 4) + 1;
  return Json{{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
}

}  // namespace

std::string GraphQLString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

ScriptedModel::ScriptedModel(std::string agentUserId, std::string serviceId, std::string apiKey)
    : agentUserId_(std::move(agentUserId)), serviceId_(std::move(serviceId)), apiKey_(std::move(apiKey)) {}

// Builds the plain text answer that ends a turn. The increment is atomic and its result is used
// directly, so handlers running at once get different ids. A "model" in the request that is not a
// string makes value() throw, so this must be called inside Reply's try block.
ModelReply ScriptedModel::text(const Json& request, const std::string& content, const std::string& summary) {
  long n = ++counter_;
  return ModelReply{200,
                    Json{{"id", "chatcmpl-sandbox-" + std::to_string(n)},
                         {"object", "chat.completion"},
                         {"created", static_cast<long>(std::time(nullptr))},
                         {"model", request.value("model", "tev-sandbox-scripted")},
                         {"choices", Json::array({Json{{"index", 0},
                                                       {"message", Json{{"role", "assistant"}, {"content", content}}},
                                                       {"finish_reason", "stop"}}})},
                         {"usage", Usage(request, content)}},
                    summary};
}

// The key is checked before the body is parsed, so a request with both a bad key and a bad body
// gets 401. Each refusal is returned as a reply with its own status, not thrown.
ModelReply ScriptedModel::Reply(const std::string& authorization, std::string_view body) {
  // The scheme is matched exactly, capitals included, and at least one character other than a
  // space must follow its 7 characters.
  if (authorization.size() <= 7 || authorization.compare(0, 7, "Bearer ") != 0 ||
      authorization.find_first_not_of(' ', 7) == std::string::npos)
    return ApiError(401, "Missing bearer authentication in header", "invalid_request_error", "invalid_api_key");
  // Compares all that follows "Bearer ", so an extra space around the key is a mismatch.
  if (!apiKey_.empty() && authorization.compare(7, std::string::npos, apiKey_) != 0)
    return ApiError(401, "Incorrect API key provided", "invalid_request_error", "invalid_api_key");
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object())
    return ApiError(400, "The request body is not a JSON object", "invalid_request_error", "invalid_json");
  const Json& request = parsed.value();
  auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array() || messages->empty())
    return ApiError(400, "\"messages\" must be a non-empty array", "invalid_request_error", "invalid_messages");
  // Reads below use value(), which throws when a member has the wrong type, such as a numeric
  // "model". The catch at the end turns that into a 400 instead of letting it reach the server's
  // exception handler.
  try {
    if (messages->size() == 1 && Role((*messages)[0]) == "user" && ContentText((*messages)[0]) == "Hello")
      return text(request, "Hello! The tev-sandbox scripted model is ready.", "connectivity test");

    // The scan keeps the first user message that looks like an event and the last tool result.
    // sawTool is separate from toolContent because an empty tool result still means that the tool
    // was called.
    std::string prompt;
    bool sawTool = false;
    std::string toolContent;
    for (const auto& m : *messages) {
      if (!m.is_object()) continue;
      std::string role = Role(m), content = ContentText(m);
      if (role == "user" && prompt.empty() && content.compare(0, 2, "A ") == 0 &&
          content.find(" event was received.") != std::string::npos)
        prompt = content;
      if (role == "tool") {
        sawTool = true;
        toolContent = content;
      }
    }
    if (prompt.empty())
      return text(request,
                  "I am the tev-sandbox scripted model. I only know how to answer platform events, "
                  "so there is nothing for me to do here.",
                  "other conversation");

    // The kind sits between "A " and the marker. In "A task event was received." the marker is at
    // 6, so 6 - 2 = 4 characters are taken: "task".
    const std::string kind = prompt.substr(2, prompt.find(" event was received.") - 2);
    const std::string uri = LineAfter(prompt, "Event URI: ");
    const std::string subject = Subject(prompt);
    // A tool result means the note was already attempted, so the answer is plain text whether that
    // worked or not. Asking for the tool again here would have the client create another note on
    // each turn.
    if (sawTool) {
      std::smatch m;
      std::string reply;
      // Errors are tested before the note id, because an error text could itself mention a note.
      if (toolContent.rfind("Error", 0) == 0 || toolContent.rfind("Tool error", 0) == 0 ||
          toolContent.find("\"errors\"") != std::string::npos)
        reply = "I tried to record the " + kind + " event in a note, but the tool reported: " + Clip(toolContent, 200);
      else if (std::regex_search(toolContent, m, std::regex("note-[0-9]+")))
        reply = "I recorded the " + kind + " event in note " + m.str() + ".";
      else
        reply = "I recorded the " + kind + " event in a note.";
      return text(request, reply, "final turn of a " + kind + " event");
    }

    std::string tool = FindMutateTool(request);
    if (tool.empty())
      return text(request, "A " + kind + " event arrived, but no mutate tool was offered, so I cannot write a note.",
                  kind + " event without a mutate tool");
    // With kind "task" and subject "Fix login" the title is "Event: task - Fix login"; with no
    // subject it stops after the kind.
    std::string title = subject.empty() ? "Event: " + kind : "Event: " + kind + " - " + subject;
    std::string content = "The tev-sandbox model saw a " + kind + " event" +
                          (subject.empty() ? "" : " about \"" + subject + "\"") +
                          (uri.empty() ? "" : " (" + uri + ")") + " and wrote this note.";
    // Each value passes through GraphQLString because the subject and URI come from the prompt: a
    // quote or line break in them would otherwise end the literal and spoil the mutation.
    std::string mutation = "mutation { createNote(input: {title: " + GraphQLString(title) +
                           ", content: " + GraphQLString(content) + ", userId: " + GraphQLString(agentUserId_) +
                           ", serviceId: " + GraphQLString(serviceId_) + "}) { id title } }";
    // One number serves both the call id and the completion id. The arguments are a string that
    // holds JSON, as the chat-completions format requires, so the mutation is escaped twice: for
    // GraphQL above and for JSON by Dump.
    long n = ++counter_;
    Json call{{"id", "call_sandbox_" + std::to_string(n)},
              {"type", "function"},
              {"function", Json{{"name", tool}, {"arguments", Dump(Json{{"mutation", mutation}})}}}};
    Json message{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}};
    return ModelReply{200,
                      Json{{"id", "chatcmpl-sandbox-" + std::to_string(n)},
                           {"object", "chat.completion"},
                           {"created", static_cast<long>(std::time(nullptr))},
                           {"model", request.value("model", "tev-sandbox-scripted")},
                           {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}})},
                           {"usage", Usage(request, mutation)}},
                      kind + " event: calling " + tool + " to create a note"};
  } catch (const Json::exception& e) {
    return ApiError(400, std::string("The request could not be read: ") + e.what(), "invalid_request_error",
                    "invalid_request");
  }
}

}  // namespace tev::sandbox
