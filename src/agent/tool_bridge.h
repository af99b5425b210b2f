// The bridge between MCP tools and the model's function tools: what the model is
// offered for each tool, and the arguments of each call it makes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "mcp/records.h"
#include "model/chat_wire.h"

namespace tev {

// What the model is given of each tool's input schema.
enum class ToolSchemaForm {
  kReduced,  // the top-level properties: their type, description and items
  kFull,     // the schema whole, "type":"object" and "properties" ensured, "$schema" dropped
};

// The most bytes of one tool's encoded schema in the full form; a larger one is
// sent reduced, and a warning names the tool.
inline constexpr size_t kMaxToolSchemaBytes = 64 * 1024;

std::vector<FunctionTool> ConvertMCPToolsToOpenAI(const std::vector<Tool>& mcpTools,
                                                  ToolSchemaForm form = ToolSchemaForm::kReduced);

struct ParsedToolCall {
  std::string name;
  json arguments;  // an object, or null when the arguments were JSON null
};
// "failed to parse tool arguments: %w" when the arguments are not one JSON object (or
// null); the empty text means no arguments, like null.
Result<ParsedToolCall> ParseToolCall(const ChatToolCall& toolCall);

}  // namespace tev
