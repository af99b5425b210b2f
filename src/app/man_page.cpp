#include "app/man_page.h"

#include "app/settings.h"

namespace tev {
namespace {

constexpr char kHead[] =
    ".TH TEV-AGENT 1 \"\" \"tev-agent\" \"User Commands\"\n"
    ".SH NAME\n"
    "tev-agent \\- an AI teammate on a TEV team platform\n"
    ".SH SYNOPSIS\n"
    ".B tev-agent\n"
    ".br\n"
    ".B tev-agent\n"
    ".RB [ \\-\\-help | \\-\\-version ]\n"
    ".br\n"
    ".B tev-agent auth\n"
    ".I NAME\n"
    ".SH DESCRIPTION\n"
    ".B tev-agent\n"
    "takes part in a TEV team platform as one of its users: it logs in,\n"
    "subscribes to the platform's events and answers each one with a language\n"
    "model behind an OpenAI\\-compatible Chat Completions API, acting through the\n"
    "platform's MCP tools and those of external MCP servers.\n"
    "It runs until SIGINT or SIGTERM and logs on standard error.\n"
    ".PP\n"
    "Settings come from the environment. A\n"
    ".I .env\n"
    "file in the working directory fills in variables that are not set;\n"
    ".B MCP_CONFIG_PATH\n"
    "may name a JSON file of external MCP servers (the \"mcpServers\" format).\n"
    ".SH OPTIONS\n"
    ".TP\n"
    ".B \\-\\-help\n"
    "Show the settings with their defaults, and exit.\n"
    ".TP\n"
    ".B \\-\\-version\n"
    "Show the version, and exit.\n"
    ".TP\n"
    ".BI auth \" \" NAME\n"
    "Authorize the remote MCP server NAME of the server file once (OAuth): print\n"
    "the address to open in a browser, wait up to 10 minutes for the browser to\n"
    "come back to a loopback port or for its address pasted on standard input,\n"
    "keep the tokens in the state directory, and exit.\n"
    ".SH ENVIRONMENT\n";

constexpr char kTail[] =
    ".SH FILES\n"
    ".TP\n"
    ".I /etc/tev\\-agent/tev\\-agent.env\n"
    "The settings of the service, which its systemd unit reads.\n"
    ".TP\n"
    ".I /etc/tev\\-agent/servers.json\n"
    "A file of external MCP servers, for\n"
    ".BR MCP_CONFIG_PATH .\n"
    ".TP\n"
    ".I /usr/share/doc/tev\\-agent/\n"
    "The README, with an example of each of the two files.\n"
    ".SH EXIT STATUS\n"
    "0 after SIGINT or SIGTERM, 1 after a fatal failure (a required setting\n"
    "missing, the model service, the login or the platform not reachable at\n"
    "start\\-up), 2 for a refused command line.\n"
    ".PP\n"
    ".B tev\\-agent auth\n"
    "exits 0 once the tokens are kept, 1 when the authorization failed.\n"
    ".SH SEE ALSO\n"
    ".BR systemd.exec (5),\n"
    ".BR journalctl (1)\n";

// Escapes what roff would otherwise read: a backslash, and a hyphen, which it
// may break a line at or print as a typographic dash.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  return out;
}

}  // namespace

std::string RoffText(std::string_view text) {
  std::string out;
  bool code = false;
  for (size_t at = 0; at < text.size(); at++) {
    char c = text[at];
    if (c == '`') {
      out += code ? "\\fR" : "\\fB";
      code = !code;
    } else {
      out += escaped(text.substr(at, 1));
    }
  }
  if (code) out += "\\fR";
  // A control character at the start of the text would make a request of it;
  // \& is a zero-width mark that keeps it text.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

namespace {

// What a setting's paragraph starts with: "(required) ", its default in bold
// in brackets, or the README's words for a setting without one.
std::string settingLead(const Setting& s) {
  if (s.check == SettingCheck::kRequired) return "(required) ";
  if (*s.defaultText) return "(default \\fB" + escaped(s.defaultText) + "\\fR) ";
  // The words the README gives a setting without a default, "(none)" say,
  // already stand in brackets.
  return *s.noDefault ? RoffText(s.noDefault) + " " : "";
}

}  // namespace

std::string ManPageText() {
  std::string out = kHead;
  const char* group = nullptr;
  for (const Setting& s : Settings()) {
    if (group != s.group) {
      group = s.group;
      out += ".SS \"" + RoffText(group) + "\"\n";
    }
    out += ".TP\n.B " + escaped(s.name) + "\n" + settingLead(s) + RoffText(s.description) + "\n";
  }
  return out + kTail;
}

}  // namespace tev
