// The verbose start-up line that tells an operator what the agent runs with,
// without a secret: URLs lose their user information and query, and neither
// keys, passwords, headers nor a server's arguments and environment appear.
#pragma once

#include <string>

#include "app/config.h"
#include "mcp/server_config.h"

namespace tev {

// "Configuration: model M at URL (...), platform URL (...), servers: ...";
// servers null when the file was not read (it is named instead).
std::string ConfigurationLine(const Config& cfg, const MCPConfig* servers);

// url as the line shows it: no user information, query or fragment.
std::string URLForConfigurationLine(const std::string& url);

}  // namespace tev
