#include "agent/tool_bridge.h"

#include "base/json_reader.h"

namespace tev {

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
