// The external-server file: the common "mcpServers" JSON format of desktop MCP
// clients, naming each server's command, arguments and extra environment.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace tev {

struct MCPServerConfig {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
};

struct MCPConfig {
  // In file order; a later duplicate name replaces the earlier entry's settings.
  std::vector<std::pair<std::string, MCPServerConfig>> MCPServers;
};

Result<MCPConfig> LoadMCPConfig(const std::string& path);

// Decodes the file's contents; the error is the decoder's, without context.
Result<MCPConfig> ParseMCPConfig(std::string_view text);

}  // namespace tev
