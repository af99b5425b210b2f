#include "app/command_line.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/settings.h"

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
    "       tev-agent auth NAME   authorize the server file's remote MCP server NAME\n"
    "                             once, in a browser (OAuth), and exit\n"
    "\n"
    "Settings come from the environment. A .env file in the working directory\n"
    "fills in variables that are not set; MCP_CONFIG_PATH may name a JSON file\n"
    "of external MCP servers (the \"mcpServers\" format).\n"
    "\n";

}  // namespace

const char* Version() { return TEV_VERSION; }

std::string HelpText(const std::string& readme) {
  std::string text = kUsage;
  text += "Settings (default in brackets):\n";
  size_t width = 0;
  for (const Setting& s : Settings()) width = std::max(width, std::strlen(s.name));
  for (const Setting& s : Settings()) {
    std::string line = "  ";
    line += s.name;
    line.resize(width + 4, ' ');
    line += s.help;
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
  if (first == "auth") {
    if (args.size() == 2 && !args[1].empty()) {
      cl.authServer = args[1];
      return cl;
    }
    cl.status = 2;
    cl.err = "tev-agent: usage: tev-agent auth NAME, NAME a server of the server file; see tev-agent --help\n";
    return cl;
  }
  const bool known = first == "--version" || first == "--help" || first == "-h";
  const std::string& refused = known ? args[1] : first;
  cl.status = 2;
  cl.err = "tev-agent: unexpected argument \"" + refused + "\"; see tev-agent --help\n";
  return cl;
}

}  // namespace tev
