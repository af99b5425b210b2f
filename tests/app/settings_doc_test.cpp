#include "app/settings_doc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.h"

namespace tev {
namespace {

constexpr char kRegenerate[] =
    "it is made from src/app/settings.cpp; regenerate it with "
    "`build/tev-settings-doc --update .` at the top of the source tree";

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(TEV_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(SettingsDocTest, CommittedDocumentsAreTheGeneratedOnes) {
  std::string env = readSource("packaging/tev-agent.env.example");
  ASSERT_FALSE(env.empty()) << "packaging/tev-agent.env.example";
  EXPECT_EQ(env, EnvExampleText()) << "packaging/tev-agent.env.example is out of date: " << kRegenerate;

  std::string readme = readSource("README.md");
  auto regenerated = WithReadmeSettings(readme, MarkdownSettingsTable());
  ASSERT_TRUE(regenerated.ok()) << "README.md: " << regenerated.error().message();
  EXPECT_EQ(readme, *regenerated) << "the settings table of README.md is out of date: " << kRegenerate;
}

// systemd reads the file: a required setting stands filled in, every other one
// is commented out with the default --help shows, or an example without one.
TEST(SettingsDocTest, EnvExampleFillsInTheRequiredAndCommentsOutTheRest) {
  std::map<std::string, std::string> set, commented;
  for (const std::string& line : lines(EnvExampleText())) {
    SCOPED_TRACE(line);
    if (line.empty()) continue;
    bool isComment = line[0] == '#';
    if (line.rfind("# ", 0) == 0) {
      EXPECT_LE(line.size(), 79u);
    }
    std::string statement = isComment ? line.substr(1) : line;
    size_t eq = statement.find('=');
    if (eq == std::string::npos || eq == 0 || statement.find(' ') < eq) {
      EXPECT_TRUE(isComment) << "a line that is neither a comment nor a statement";
      continue;
    }
    auto& into = isComment ? commented : set;
    EXPECT_TRUE(into.emplace(statement.substr(0, eq), statement.substr(eq + 1)).second) << "a setting twice";
  }
  size_t required = 0;
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.name);
    if (s.check == SettingCheck::kRequired) {
      required++;
      ASSERT_TRUE(set.count(s.name)) << "a required setting is not filled in";
      EXPECT_EQ(set[s.name], s.example);
      continue;
    }
    ASSERT_TRUE(commented.count(s.name)) << "missing from the example";
    EXPECT_EQ(commented[s.name], *s.defaultText ? s.defaultText : s.example);
  }
  EXPECT_EQ(set.size(), required) << "an optional setting is filled in";
}

// Long lines of the example wrap between words; a word longer than a line
// stands on a line of its own rather than being cut.
TEST(SettingsDocTest, EnvExampleCommentsKeepEveryWordOfTheDescription) {
  std::string env = EnvExampleText();
  std::string joined;
  for (const std::string& line : lines(env))
    if (line.rfind("# ", 0) == 0) joined += line.substr(1);
  joined += " ";
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.name);
    EXPECT_NE(joined.find(std::string(" ") + s.description + " "), std::string::npos);
    EXPECT_NE(joined.find(std::string(" ") + s.group + " "), std::string::npos);
  }
}

TEST(SettingsDocTest, MarkdownTableHasARowOfThreeCellsPerSetting) {
  std::vector<std::string> rows = lines(MarkdownSettingsTable());
  ASSERT_EQ(rows.size(), Settings().size() + 2);
  EXPECT_EQ(rows[0], "| Variable | Default | Meaning |");
  EXPECT_EQ(rows[1], "|---|---|---|");
  for (size_t i = 0; i < Settings().size(); i++) {
    const Setting& s = Settings()[i];
    SCOPED_TRACE(s.name);
    const std::string& row = rows[i + 2];
    EXPECT_EQ(std::count(row.begin(), row.end(), '|'), 4) << row;
    std::string def = s.check == SettingCheck::kRequired ? "required"
                      : *s.defaultText                 ? std::string("`") + s.defaultText + "`"
                                                       : s.noDefault;
    EXPECT_EQ(row.rfind("| `" + std::string(s.name) + "` | " + def + " | ", 0), 0u) << row;
  }
}

TEST(SettingsDocTest, ReadmeSectionBetweenTheMarkerLinesIsReplaced) {
  struct Case {
    const char* name;
    std::string readme;
    std::string want;  // empty: an error
  } cases[] = {
      {"between the markers", "# T\n<!-- settings:begin -->\nold\nrows\n<!-- settings:end -->\nafter\n",
       "# T\n<!-- settings:begin -->\nNEW\n<!-- settings:end -->\nafter\n"},
      {"empty section", "<!-- settings:begin -->\n<!-- settings:end -->\n",
       "<!-- settings:begin -->\nNEW\n<!-- settings:end -->\n"},
      {"a marker quoted inside a line is not one",
       "see `<!-- settings:end -->\n`\n<!-- settings:begin -->\nx\n<!-- settings:end -->\n",
       "see `<!-- settings:end -->\n`\n<!-- settings:begin -->\nNEW\n<!-- settings:end -->\n"},
      {"no begin", "<!-- settings:end -->\n", ""},
      {"no end", "<!-- settings:begin -->\nx\n", ""},
      {"end before begin", "<!-- settings:end -->\n<!-- settings:begin -->\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = WithReadmeSettings(c.readme, "NEW\n");
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace tev
