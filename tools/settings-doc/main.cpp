// tev-settings-doc prints the documents made from the agent's settings table,
// or writes them into a source tree, so that none of them is edited by hand.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/man_page.h"
#include "app/settings_doc.h"

namespace {

struct Document {
  const char* flag;
  const char* what;
  std::string (*make)();
  const char* path;  // in the source tree; nullptr for the README's table
};

// A new document is one renderer and one row here; a row with a path is
// written into the source tree by --update.
const Document kDocuments[] = {
    {"--env-example", "the example environment file", &tev::EnvExampleText, "packaging/tev-agent.env.example"},
    {"--service-env", "the environment file the package installs", &tev::ServiceEnvText, "packaging/tev-agent.env"},
    {"--man", "the manual page", &tev::ManPageText, "packaging/tev-agent.1"},
    {"--markdown", "the README's table of settings", &tev::MarkdownSettingsTable, nullptr},
};

int usage() {
  std::string text = "Usage: tev-settings-doc FORMAT | --update SOURCE_DIR\n";
  for (const Document& d : kDocuments)
    text += std::string("  ") + d.flag + "  print " + d.what + " (" + (d.path ? d.path : "README.md") + ")\n";
  text += "  --update SOURCE_DIR  write them all into that tree\n";
  std::fputs(text.c_str(), stderr);
  return 2;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return !in.bad();
}

bool writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return !out.fail();
}

int update(const std::string& dir) {
  const std::string readme = dir + "/README.md";
  std::string text;
  if (!readFile(readme, text)) {
    std::fprintf(stderr, "tev-settings-doc: cannot read %s\n", readme.c_str());
    return 1;
  }
  auto updated = tev::WithReadmeSettings(text, tev::MarkdownSettingsTable());
  if (!updated) {
    std::fprintf(stderr, "tev-settings-doc: %s: %s\n", readme.c_str(), updated.error().message().c_str());
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> files = {{readme, *updated}};
  for (const Document& d : kDocuments)
    if (d.path) files.emplace_back(dir + "/" + d.path, d.make());
  for (const auto& [path, content] : files) {
    if (!writeFile(path, content)) {
      std::fprintf(stderr, "tev-settings-doc: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--update") return update(argv[2]);
  if (argc != 2) return usage();
  for (const Document& d : kDocuments) {
    if (std::string_view(argv[1]) == d.flag) {
      std::string text = d.make();
      return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  return usage();
}
