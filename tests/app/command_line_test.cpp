#include "app/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "app/config.h"
#include "base/format.h"

namespace tev {
namespace {

TEST(CommandLineTest, ArgumentsAndWhatTheyDo) {
  struct Case {
    std::vector<std::string> args;
    bool run;
    int status;
    const char* outStart;
    const char* err;
  } cases[] = {
      {{}, true, 0, "", ""},
      {{"--version"}, false, 0, "tev-agent ", ""},
      {{"--help"}, false, 0, "tev-agent takes part", ""},
      {{"-h"}, false, 0, "tev-agent takes part", ""},
      {{"--verbose"}, false, 2, "", "tev-agent: unexpected argument \"--verbose\"; see tev-agent --help\n"},
      {{"-v"}, false, 2, "", "tev-agent: unexpected argument \"-v\"; see tev-agent --help\n"},
      {{""}, false, 2, "", "tev-agent: unexpected argument \"\"; see tev-agent --help\n"},
      {{"run"}, false, 2, "", "tev-agent: unexpected argument \"run\"; see tev-agent --help\n"},
      {{"--version", "--help"}, false, 2, "", "tev-agent: unexpected argument \"--help\"; see tev-agent --help\n"},
      {{"--help", "x"}, false, 2, "", "tev-agent: unexpected argument \"x\"; see tev-agent --help\n"},
      {{"x", "--help"}, false, 2, "", "tev-agent: unexpected argument \"x\"; see tev-agent --help\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatList(c.args));
    CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.run, c.run);
    EXPECT_EQ(cl.status, c.status);
    EXPECT_EQ(cl.out.rfind(c.outStart, 0), 0u) << cl.out;
    if (*c.outStart == 0) {
      EXPECT_EQ(cl.out, "");
    }
    EXPECT_EQ(cl.err, c.err);
  }
}

TEST(CommandLineTest, VersionIsTheProjectVersionOnOneLine) {
  CommandLine cl = ParseCommandLine({"--version"});
  EXPECT_EQ(cl.out, std::string("tev-agent ") + Version() + "\n");
  // major.minor.patch, as CMake's project(VERSION) holds it.
  std::string v = Version();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2) << v;
  EXPECT_EQ(v.find_first_not_of("0123456789."), std::string::npos) << v;
}

TEST(CommandLineTest, HelpListsEverySettingWithItsDefaultAndTheReadme) {
  std::string help = HelpText("/opt/x/share/doc/tev-agent/README.md");
  EXPECT_NE(help.find(".env"), std::string::npos);
  EXPECT_NE(help.find("environment"), std::string::npos);
  EXPECT_NE(help.find("More in /opt/x/share/doc/tev-agent/README.md\n"), std::string::npos);
  for (const SettingHelp& s : DocumentedSettings()) {
    SCOPED_TRACE(s.name);
    size_t at = help.find(std::string("\n  ") + s.name + " ");
    ASSERT_NE(at, std::string::npos);
    std::string line = help.substr(at + 1, help.find('\n', at + 1) - at - 1);
    if (*s.defaultText) {
      EXPECT_NE(line.find(std::string("[") + s.defaultText + "]"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(help.back(), '\n');
}

// The help's defaults are written out by hand; this holds them to what the
// configuration really does when a variable is unset.
TEST(CommandLineTest, HelpDefaultsAreTheConfigurationsDefaults) {
  using Field = std::function<std::string(const Config&)>;
  auto text = [](auto member) { return Field([member](const Config& c) { return std::string(c.*member); }); };
  auto number = [](auto member) {
    return Field([member](const Config& c) { return FormatNumber(static_cast<double>(c.*member)); });
  };
  const std::map<std::string, Field> fields = {
      {"TEV_URL", text(&Config::TEVURL)},
      {"TEV_USERNAME", text(&Config::TEVUsername)},
      {"TEV_PASSWORD", text(&Config::TEVPassword)},
      {"OPENAI_API_KEY", text(&Config::OpenAIKey)},
      {"OPENAI_MODEL", text(&Config::OpenAIModel)},
      {"OPENAI_BASE_URL", text(&Config::OpenAIBaseURL)},
      {"OPENAI_TEMPERATURE", number(&Config::OpenAITemperature)},
      {"OPENAI_MAX_TOKENS", number(&Config::OpenAIMaxTokens)},
      {"OPENAI_TIMEOUT", number(&Config::OpenAITimeout)},
      {"TEV_AGENT_NAME", text(&Config::AgentName)},
      {"TEV_AGENT_SPECIALIZATION", text(&Config::Specialization)},
      {"TEV_AGENT_VALUES", text(&Config::Values)},
      {"TEV_AGENT_GOALS", text(&Config::Goals)},
      {"TEV_MAX_QUEUE_SIZE", number(&Config::MaxQueueSize)},
      {"TEV_MAX_ITERATIONS", number(&Config::MaxIterations)},
      {"MCP_CONFIG_PATH", text(&Config::MCPConfigPath)},
      {"TEV_LLM_MAX_RETRIES", number(&Config::LLMMaxRetries)},
      {"TEV_LLM_RETRY_DELAY", number(&Config::LLMRetryDelay)},
      {"TEV_MCP_RECONNECT_DELAY", number(&Config::MCPReconnectDelay)},
      {"TEV_MAX_TOOL_RESULT_BYTES",
       Field([](const Config& c) { return std::to_string(c.MaxToolResultBytes); })},
      {"TEV_MCP_RESUME", Field([](const Config& c) { return std::string(c.MCPResume ? "true" : ""); })},
  };
  const std::set<std::string> required = {"TEV_URL", "TEV_USERNAME", "TEV_PASSWORD", "OPENAI_API_KEY"};

  std::map<std::string, std::optional<std::string>> saved;
  for (const SettingHelp& s : DocumentedSettings()) {
    const char* v = std::getenv(s.name);
    saved[s.name] = v ? std::optional<std::string>(v) : std::nullopt;
    if (required.count(s.name)) {
      setenv(s.name, "x", 1);
    } else {
      unsetenv(s.name);
    }
  }
  auto cfg = LoadConfig();
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();

  std::set<std::string> documented;
  for (const SettingHelp& s : DocumentedSettings()) {
    SCOPED_TRACE(s.name);
    documented.insert(s.name);
    auto field = fields.find(s.name);
    ASSERT_NE(field, fields.end()) << "a documented setting this test does not know";
    std::string want = required.count(s.name) ? "x" : s.defaultText;
    EXPECT_EQ(field->second(*cfg), want);
  }
  for (const auto& [name, field] : fields) EXPECT_TRUE(documented.count(name)) << name << " is not in --help";
}

// The installed example environment file names every setting, the optional
// ones commented out with their defaults, so that it reads like --help.
TEST(CommandLineTest, ExampleEnvironmentFileNamesEverySettingWithItsDefault) {
  std::ifstream in(std::string(TEV_SOURCE_DIR) + "/packaging/tev-agent.env.example");
  ASSERT_TRUE(in) << "packaging/tev-agent.env.example";
  std::map<std::string, std::string> set, commented;
  for (std::string line; std::getline(in, line);) {
    bool isComment = line.rfind("#", 0) == 0;
    std::string statement = isComment ? line.substr(1) : line;
    size_t eq = statement.find('=');
    if (eq == std::string::npos || eq == 0 || statement.find(' ') < eq) continue;
    (isComment ? commented : set)[statement.substr(0, eq)] = statement.substr(eq + 1);
  }
  const std::set<std::string> required = {"TEV_URL", "TEV_USERNAME", "TEV_PASSWORD", "OPENAI_API_KEY"};
  for (const SettingHelp& s : DocumentedSettings()) {
    SCOPED_TRACE(s.name);
    if (required.count(s.name)) {
      EXPECT_TRUE(set.count(s.name)) << "a required setting is not filled in";
      continue;
    }
    auto it = commented.find(s.name);
    ASSERT_NE(it, commented.end()) << "missing from the example";
    // Settings without a default show an example value instead.
    if (*s.defaultText) {
      EXPECT_EQ(it->second, s.defaultText);
    }
  }
  for (const auto& [name, value] : set) EXPECT_TRUE(required.count(name)) << name << " is set in the example";
}

}  // namespace
}  // namespace tev
