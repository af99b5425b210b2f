#include "app/configuration_line.h"

#include <chrono>
#include <vector>

#include "base/format.h"
#include "model/chat_client.h"
#include "net/url.h"

namespace tev {
namespace {

std::string seconds(std::chrono::milliseconds d) { return FormatDuration(d); }

std::string describe(const std::string& name, const MCPServerConfig& server) {
  if (server.Invalid) return name + " (invalid)";
  if (!server.IsRemote()) return name + " (command " + server.Command + ")";
  std::string kind = server.Type.empty() ? "http or sse" : server.Type;
  return name + " (" + kind + " " + URLForConfigurationLine(server.URL) + ")";
}

std::string describeServers(const Config& cfg, const MCPConfig* servers) {
  if (cfg.MCPConfigPath.empty()) return "none";
  if (!servers) return "from " + cfg.MCPConfigPath + " (not read)";
  if (servers->MCPServers.empty()) return "none in " + cfg.MCPConfigPath;
  std::string out;
  for (const auto& [name, server] : servers->MCPServers) {
    if (!out.empty()) out += ", ";
    out += describe(name, server);
  }
  return out;
}

}  // namespace

std::string URLForConfigurationLine(const std::string& url) {
  std::string shown = WithoutUserInfo(url);
  size_t scheme = shown.find("://");
  size_t cut = shown.find_first_of("?#", scheme == std::string::npos ? 0 : scheme + 3);
  if (cut != std::string::npos) shown.resize(cut);
  return shown;
}

std::string ConfigurationLine(const Config& cfg, const MCPConfig* servers) {
  const std::string modelURL = cfg.OpenAIBaseURL.empty() ? ChatClient::kDefaultBaseURL : cfg.OpenAIBaseURL;
  return "Configuration: model " + cfg.OpenAIModel + " at " + URLForConfigurationLine(modelURL) +
         " (timeout " + (cfg.OpenAITimeout.count() > 0 ? seconds(cfg.OpenAITimeout) : std::string("none")) + ", " +
         std::to_string(cfg.LLMMaxRetries) + " retries, retry delay " + seconds(cfg.LLMRetryDelay) +
         "), platform " + URLForConfigurationLine(cfg.TEVURL) + " as " + cfg.TEVUsername + " (resume " +
         (cfg.MCPResume ? "on" : "off") + ", reconnect delay " + seconds(cfg.MCPReconnectDelay) +
         ", MCP timeout " + seconds(cfg.MCPTimeout) + ", max call time " + seconds(cfg.MCPMaxCallTime) +
         "), servers: " + describeServers(cfg, servers);
}

}  // namespace tev
