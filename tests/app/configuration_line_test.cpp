#include "app/configuration_line.h"

#include <gtest/gtest.h>

#include <string>

namespace tev {
namespace {

Config baseConfig() {
  Config c;
  c.OpenAIModel = "gpt-4o";
  c.TEVURL = "https://agent:pw-secret-1@tev.example.com/";
  c.TEVUsername = "agent@example.com";
  c.TEVPassword = "pw-secret-1";
  c.OpenAIKey = "sk-secret-2";
  c.OpenAITimeout = std::chrono::seconds(0);
  c.LLMMaxRetries = 2;
  c.LLMRetryDelay = std::chrono::seconds(1);
  c.MCPResume = true;
  c.MCPReconnectDelay = std::chrono::seconds(5);
  c.MCPTimeout = std::chrono::seconds(30);
  c.MCPMaxCallTime = std::chrono::seconds(90);
  return c;
}

TEST(ConfigurationLineTest, TellsTheSettingsWithoutASecret) {
  const std::string line = ConfigurationLine(baseConfig(), nullptr);
  EXPECT_EQ(line,
            "Configuration: model gpt-4o at https://api.openai.com/v1 (timeout none, 2 retries, retry delay 1s), "
            "platform https://tev.example.com/ as agent@example.com (resume on, reconnect delay 5s, MCP timeout "
            "30s, max call time 1m30s), servers: none");
  for (const char* secret : {"pw-secret-1", "sk-secret-2"}) EXPECT_EQ(line.find(secret), std::string::npos);
}

TEST(ConfigurationLineTest, NamesEachServerByItsKindAndBareURL) {
  Config cfg = baseConfig();
  cfg.MCPConfigPath = "/etc/tev-agent/servers.json";
  struct Case {
    const char* name;
    bool read;
    MCPConfig servers;
    std::string want;
  };
  MCPServerConfig stdio;
  stdio.Command = "npx";
  stdio.Args = {"--token=arg-secret"};
  stdio.Env = {{"KEY", "env-secret"}};
  MCPServerConfig remote;
  remote.URL = "https://u:url-secret@mcp.example.com/mcp?key=q-secret#f";
  remote.Headers = {{"Authorization", "Bearer header-secret"}};
  MCPServerConfig bad;
  bad.Invalid = Error("both given");
  Case cases[] = {
      {"not read", false, {}, "servers: from /etc/tev-agent/servers.json (not read)"},
      {"empty", true, {}, "servers: none in /etc/tev-agent/servers.json"},
      {"several", true, {{{"mem", stdio}, {"docs", remote}, {"broken", bad}}, {}},
       "servers: mem (command npx), docs (http or sse https://mcp.example.com/mcp), broken (invalid)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = ConfigurationLine(cfg, c.read ? &c.servers : nullptr);
    EXPECT_EQ(line.substr(line.find("servers: ")), c.want);
    for (const char* secret : {"arg-secret", "env-secret", "url-secret", "q-secret", "header-secret"})
      EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tev
