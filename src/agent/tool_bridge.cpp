#include "agent/tool_bridge.h"

#include "base/json_reader.h"
#include "base/log.h"

namespace tev {

namespace {

json reducedParameters(const InputSchema& schema) {
  json properties = json::object();
  for (const auto& [name, prop] : schema.Properties) {
    json p = json::object();
    // "type":"" would be no schema at all; without it the property takes any value.
    if (!prop.Type.empty()) p["type"] = prop.Type;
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
  // A root without a type is the empty object schema: "type":"" would make the
  // service refuse every request that offers the tool.
  parameters["type"] = schema.Type.empty() ? "object" : schema.Type;
  parameters["properties"] = std::move(properties);
  if (!schema.Required.empty()) parameters["required"] = schema.Required;
  return parameters;
}

// The service takes a function's parameters only as an object schema with
// properties, and some refuse a "$schema" they do not know.
json wholeParameters(const InputSchema& schema) {
  json parameters = schema.Whole.is_object() ? schema.Whole : json::object();
  parameters.erase("$schema");
  parameters["type"] = "object";
  if (auto props = parameters.find("properties"); props == parameters.end() || !props->is_object())
    parameters["properties"] = json::object();
  return parameters;
}

}  // namespace

std::vector<FunctionTool> ConvertMCPToolsToOpenAI(const std::vector<Tool>& mcpTools, ToolSchemaForm form) {
  std::vector<FunctionTool> out;
  out.reserve(mcpTools.size());
  for (const Tool& tool : mcpTools) {
    FunctionTool ft;
    ft.Name = tool.Name;
    ft.Description = tool.Description;
    if (form == ToolSchemaForm::kFull) {
      ft.Parameters = wholeParameters(tool.InputSchema);
      if (size_t bytes = WriteJSON(ft.Parameters).size(); bytes > kMaxToolSchemaBytes) {
        Log("Warning: Schema of tool '" + tool.Name + "' is " + std::to_string(bytes) + " bytes, over " +
            std::to_string(kMaxToolSchemaBytes) + "; sending it reduced");
        ft.Parameters = reducedParameters(tool.InputSchema);
      }
    } else {
      ft.Parameters = reducedParameters(tool.InputSchema);
    }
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
  // Integers stay as written (int64 and uint64 exactly), so an id past 2^53
  // reaches the tool unchanged; only one beyond 64 bits is read as a double.
  return ParsedToolCall{toolCall.Function.Name, std::move(*parsed)};
}

}  // namespace tev
