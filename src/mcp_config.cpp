/*
 * Answers any path with an empty configuration, reading no file.
 */
#include "mcp_config.h"

namespace tev {
Result<MCPConfig> LoadMCPConfig(const std::string&) { return MCPConfig{}; }
}  // namespace tev
