// The bridge between MCP tools and the model's function tools: what the model is
// offered for each tool, and the arguments of each call it makes.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "mcp/records.h"
#include "model/chat_wire.h"

namespace tev {

std::vector<FunctionTool> ConvertMCPToolsToOpenAI(const std::vector<Tool>& mcpTools);

struct ParsedToolCall {
  std::string name;
  json arguments;  // an object, or null when the arguments were JSON null
};
// "failed to parse tool arguments: %w" when the arguments are not one JSON object (or
// null); the empty text means no arguments, like null.
Result<ParsedToolCall> ParseToolCall(const ChatToolCall& toolCall);

}  // namespace tev
