#include "app/settings_doc.h"

#include "app/settings.h"

namespace tev {
namespace {

constexpr size_t kCommentWidth = 79;

constexpr char kEnvExampleHead[] =
    "# Settings of the tev-agent service: copy to /etc/tev-agent/tev-agent.env,\n"
    "# fill in the four required ones, and keep the file readable by root only\n"
    "# (chmod 600): it holds the password and the API key. systemd reads it as\n"
    "# root before the agent starts. A value is taken as written up to the end of\n"
    "# the line; no quotes are needed. `tev-agent --help` lists every setting.\n";

// text as "# " lines of at most kCommentWidth columns, broken between words.
std::string comment(std::string_view text) {
  std::string out, line = "#";
  while (!text.empty()) {
    size_t space = text.find(' ');
    std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (line.size() > 1 && line.size() + 1 + word.size() > kCommentWidth) {
      out += line + "\n";
      line = "#";
    }
    line += " ";
    line += word;
  }
  return out + line + "\n";
}

constexpr char kServiceEnvHead[] =
    "# Settings of the tev-agent service, which systemd reads as root before the\n"
    "# agent starts. Fill in the four required ones (the service does not start\n"
    "# without them) and keep the file readable by root only: it holds the\n"
    "# password and the API key. A value is taken as written up to the end of the\n"
    "# line; no quotes are needed. `tev-agent --help` lists every setting.\n";

bool isRequired(const Setting& s) { return s.check == SettingCheck::kRequired; }

// Every setting under its group, each with its description; a required one
// stands uncommented when fillRequired is set.
std::string envText(const char* head, bool fillRequired) {
  std::string out = head;
  const char* group = nullptr;
  for (const Setting& s : Settings()) {
    if (group != s.group) {
      group = s.group;
      out += "\n" + comment(group);
    }
    out += comment(s.description);
    if (!(fillRequired && isRequired(s))) out += "#";
    out += std::string(s.name) + "=" + (*s.defaultText ? s.defaultText : s.example) + "\n";
  }
  return out;
}

}  // namespace

std::string EnvExampleText() { return envText(kEnvExampleHead, true); }

std::string ServiceEnvText() { return envText(kServiceEnvHead, false); }

std::string MarkdownSettingsTable() {
  std::string out = "| Variable | Default | Meaning |\n|---|---|---|\n";
  for (const Setting& s : Settings()) {
    std::string def = isRequired(s)      ? std::string("required")
                      : *s.defaultText ? "`" + std::string(s.defaultText) + "`"
                                       : std::string(s.noDefault);
    out += "| `" + std::string(s.name) + "` | " + def + " | " + s.description + " |\n";
  }
  return out;
}

Result<std::string> WithReadmeSettings(std::string_view readme, std::string_view table) {
  auto lineAt = [&readme](std::string_view marker, size_t from) {
    for (size_t at = readme.find(marker, from); at != std::string_view::npos; at = readme.find(marker, at + 1))
      if (at == 0 || readme[at - 1] == '\n') return at;
    return std::string_view::npos;
  };
  size_t begin = lineAt(kReadmeSettingsBegin, 0);
  if (begin == std::string_view::npos)
    return Error("no line " + std::string(kReadmeSettingsBegin.substr(0, kReadmeSettingsBegin.size() - 1)));
  begin += kReadmeSettingsBegin.size();
  size_t end = lineAt(kReadmeSettingsEnd, begin);
  if (end == std::string_view::npos)
    return Error("no line " + std::string(kReadmeSettingsEnd.substr(0, kReadmeSettingsEnd.size() - 1)) +
                 " after the line " + std::string(kReadmeSettingsBegin.substr(0, kReadmeSettingsBegin.size() - 1)));
  std::string out(readme.substr(0, begin));
  out += table;
  out += readme.substr(end);
  return out;
}

}  // namespace tev
