// What the tool router needs of an external MCP server's client, whatever its
// transport: calling a tool and closing the connection.
#pragma once

#include <string>

#include "base/json.h"
#include "mcp/records.h"
#include "base/result.h"

namespace tev {

class ToolClient {
 public:
  virtual ~ToolClient() = default;
  virtual Result<CallToolResult> CallTool(const std::string& name, const json& arguments) = 0;
  virtual Status Close() = 0;
};

}  // namespace tev
