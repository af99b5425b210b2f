#include "agent/tool_result.h"

#include <initializer_list>
#include <utility>

#include "base/json.h"

namespace tev {
namespace {

// The text of a block that carries one for the model: a text block's, or an
// embedded resource's; nullptr for the blocks rendered as a bracketed line.
template <typename Block>
auto* textOf(Block& block) {
  decltype(&block.Text) none = nullptr;
  if (block.Type == "text") return &block.Text;
  if (block.Type == "resource" && block.Resource && !block.Resource->Text.empty()) return &block.Resource->Text;
  return none;
}

// "[label: a, b]" with the empty parts left out.
std::string bracketed(std::string_view label, std::initializer_list<std::string_view> parts) {
  std::string out = "[";
  out.append(label);
  const char* sep = ": ";
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    out.append(sep).append(part);
    sep = ", ";
  }
  out.push_back(']');
  return out;
}

std::string bytes(size_t n) { return std::to_string(n) + " bytes"; }

std::string describe(const ContentBlock& block) {
  if (block.Type == "image" || block.Type == "audio") {
    return bracketed(block.Type, {block.MimeType, bytes(Base64DecodedSize(block.Data))});
  }
  if (block.Type == "resource") {
    if (!block.Resource) return "[resource]";
    const EmbeddedResource& r = *block.Resource;
    return bracketed("resource", {r.URI, r.MimeType, bytes(Base64DecodedSize(r.Blob))});
  }
  if (block.Type == "resource_link") {
    std::string named = block.Name;
    if (!named.empty() && !block.URI.empty()) named.push_back(' ');
    named += block.URI;
    return bracketed("resource link", {named});
  }
  // A kind this client does not know still tells the model something came.
  return "[" + (block.Type.empty() ? std::string("untyped") : block.Type) + " content]";
}

}  // namespace

size_t Base64DecodedSize(std::string_view base64) {
  size_t symbols = 0;
  for (char c : base64) {
    if (c == '=' || c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    symbols++;
  }
  // Every four symbols are three bytes; a last group of two or three is one or two.
  return symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1);
}

std::string extractTextFromResult(const CallToolResult& result) {
  std::string text;
  bool sawText = false;
  bool first = true;
  auto line = [&](std::string_view part) {
    if (!first) text.push_back('\n');
    first = false;
    text.append(part);
  };
  size_t reserve = 0;
  for (const ContentBlock& block : result.Content)
    if (const std::string* t = textOf(block)) reserve += t->size() + 1;
  text.reserve(reserve);
  for (const ContentBlock& block : result.Content) {
    if (const std::string* t = textOf(block)) {
      sawText = true;
      line(*t);
    } else {
      line(describe(block));
    }
  }
  if (!sawText && result.StructuredContent.is_object()) line(WriteJSON(result.StructuredContent));
  return text;
}

std::string extractTextFromResult(CallToolResult&& result) {
  if (result.Content.size() == 1) {
    if (std::string* only = textOf(result.Content.front())) return std::move(*only);
  }
  return extractTextFromResult(std::as_const(result));
}

}  // namespace tev
