// The platform's MCP tools: introspect, query and mutate, over the GraphQL
// engine, run as the calling session's user.
#pragma once

#include <string>

#include "store.h"
#include "util.h"

namespace tev::sandbox {

// The "tools" array of a tools/list result.
Json ToolList();

struct ToolCall {
  Json result;          // a CallToolResult: content blocks, and isError when it failed
  std::string summary;  // one line for the log
};

// Fails only for a tool name the server does not have (a protocol error);
// every problem with the arguments or the document is a result with isError.
Outcome<ToolCall> CallTool(Store& store, const std::string& name, const Json& arguments, const std::string& viewerId);

}  // namespace tev::sandbox
