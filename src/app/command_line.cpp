#include "app/command_line.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifndef TEV_VERSION
#error "TEV_VERSION comes from the CMake project's version"
#endif

namespace tev {
namespace {

constexpr const char* kUsage =
    "tev-agent takes part in a TEV team platform as one of its users: it logs in,\n"
    "subscribes to the platform's events and answers each one with a language\n"
    "model behind an OpenAI-compatible Chat Completions API, acting through the\n"
    "platform's MCP tools and those of external MCP servers.\n"
    "\n"
    "Usage: tev-agent             run until SIGINT or SIGTERM (log on standard error)\n"
    "       tev-agent --help      show this text\n"
    "       tev-agent --version   show the version\n"
    "\n"
    "Settings come from the environment. A .env file in the working directory\n"
    "fills in variables that are not set; MCP_CONFIG_PATH may name a JSON file\n"
    "of external MCP servers (the \"mcpServers\" format).\n"
    "\n";

}  // namespace

const char* Version() { return TEV_VERSION; }

const std::vector<SettingHelp>& DocumentedSettings() {
  static const std::vector<SettingHelp> settings = {
      {"TEV_URL", "", "base URL of the platform (required)"},
      {"TEV_USERNAME", "", "e-mail address to log in with (required)"},
      {"TEV_PASSWORD", "", "password of that account (required)"},
      {"OPENAI_API_KEY", "", "API key of the model service (required; any text for a local server)"},
      {"OPENAI_MODEL", "gpt-4", "model name"},
      {"OPENAI_BASE_URL", "", "base URL of an OpenAI-compatible service (default: the public API)"},
      {"OPENAI_TEMPERATURE", "0", "sampling temperature; 0 is the service's default"},
      {"OPENAI_MAX_TOKENS", "4096", "token limit of each reply; 0 is the service's default"},
      {"OPENAI_TIMEOUT", "600", "seconds one model request may take; 0 for no limit"},
      {"TEV_AGENT_NAME", "AI Assistant", "the agent's name"},
      {"TEV_AGENT_SPECIALIZATION", "general assistance", "what it specialises in"},
      {"TEV_AGENT_VALUES", "helpfulness, accuracy, and collaboration", "what it values"},
      {"TEV_AGENT_GOALS", "help teammates accomplish their goals and contribute to the team's success",
       "its goals"},
      {"TEV_MAX_QUEUE_SIZE", "100", "capacity of each of the two event queues"},
      {"TEV_MAX_ITERATIONS", "10", "most model calls for one event"},
      {"MCP_CONFIG_PATH", "", "the external MCP server file (default: none)"},
      {"TEV_LLM_MAX_RETRIES", "3", "retries of a transient model failure"},
      {"TEV_LLM_RETRY_DELAY", "1", "seconds before the first retry, doubling"},
      {"TEV_MCP_RECONNECT_DELAY", "5", "seconds between reconnection attempts"},
      {"TEV_MAX_TOOL_RESULT_BYTES", "1048576", "most bytes of one tool result given to the model; 0 for all"},
      {"TEV_MCP_RESUME", "", "true or 1: a reconnection resumes the session (default: off, restart needed)"},
  };
  return settings;
}

std::string HelpText(const std::string& readme) {
  std::string text = kUsage;
  text += "Settings (default in brackets):\n";
  size_t width = 0;
  for (const SettingHelp& s : DocumentedSettings()) width = std::max(width, std::strlen(s.name));
  for (const SettingHelp& s : DocumentedSettings()) {
    std::string line = "  ";
    line += s.name;
    line.resize(width + 4, ' ');
    line += s.meaning;
    if (*s.defaultText) line += std::string(" [") + s.defaultText + "]";
    text += line + "\n";
  }
  text += "\nMore in " + readme + "\n";
  return text;
}

std::string ReadmeLocation() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto installed = exe.parent_path().parent_path() / "share" / "doc" / "tev-agent" / "README.md";
    if (std::filesystem::is_regular_file(installed, ec)) return installed.lexically_normal().string();
  }
  return "README.md at the top of the tev-agent source tree";
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  if (args.empty()) {
    cl.run = true;
    return cl;
  }
  const std::string& first = args.front();
  if (args.size() == 1 && first == "--version") {
    cl.out = std::string("tev-agent ") + Version() + "\n";
    return cl;
  }
  if (args.size() == 1 && (first == "--help" || first == "-h")) {
    cl.out = HelpText(ReadmeLocation());
    return cl;
  }
  const bool known = first == "--version" || first == "--help" || first == "-h";
  const std::string& refused = known ? args[1] : first;
  cl.status = 2;
  cl.err = "tev-agent: unexpected argument \"" + refused + "\"; see tev-agent --help\n";
  return cl;
}

}  // namespace tev
