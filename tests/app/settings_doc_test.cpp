/*
 * Compares the documents generated from the settings table with the copies committed in the source
 * tree and with the table itself. The first test reads the files under TEV_SOURCE_DIR and wants
 * them equal byte for byte to fresh output. The next ones split generated text into lines and walk
 * Settings() to find each setting's name, default and description there. RoffText and
 * WithReadmeSettings also get small tables of inputs with the exact output or error wanted. The
 * tests share no state, so their order doesn't matter.
 */
#include "app/settings_doc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/man_page.h"
#include "app/settings.h"

namespace tev {
namespace {

// Ends the messages that say "out of date: ", so a failure after a changed setting names the
// command that mends it.
constexpr char kRegenerate[] =
    "it is made from src/app/settings.cpp; regenerate it with "
    "`build/tev-settings-doc --update .` at the top of the source tree";

// Binary mode keeps line endings as they are, which the byte-for-byte comparison relies on. A file
// that can't be opened gives an empty string, not an error.
std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(TEV_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Newlines are dropped, blank lines in between stay as empty strings, and a final newline adds no
// extra element: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(SettingsDocTest, CommittedDocumentsAreTheGeneratedOnes) {
  const std::pair<const char*, std::string> documents[] = {
      {"packaging/tev-agent.env.example", EnvExampleText()},
      {"packaging/tev-agent.env", ServiceEnvText()},
      {"packaging/tev-agent.1", ManPageText()},
  };
  for (const auto& [path, generated] : documents) {
    std::string committed = readSource(path);
    // A missing file reads as empty, so this stops with its path before the comparison can call it
    // out of date.
    ASSERT_FALSE(committed.empty()) << path;
    EXPECT_EQ(committed, generated) << path << " is out of date: " << kRegenerate;
  }

  // Only one section of the README is generated. Putting a fresh table into the committed text
  // must change nothing, which checks that section without fixing the prose around it.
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
    // Only prose lines, with a space after the "#", are held to 79 characters; a commented-out
    // "#NAME=value" can't be wrapped and may be longer.
    if (line.rfind("# ", 0) == 0) {
      EXPECT_LE(line.size(), 79u);
    }
    std::string statement = isComment ? line.substr(1) : line;
    size_t eq = statement.find('=');
    // A statement has a name before its "=" and no space in front of it. "#A=b c" counts, since
    // the space comes later, while "# a=b" is prose, its space being at 0 and the "=" at 2. With
    // no space at all find gives npos, which is never below eq.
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
  // Every required name was found in the set by now, so equal sizes leave no room for another one.
  EXPECT_EQ(set.size(), required) << "an optional setting is filled in";
}

// Long lines of the example wrap between words; a word longer than a line
// stands on a line of its own rather than being cut.
TEST(SettingsDocTest, EnvExampleCommentsKeepEveryWordOfTheDescription) {
  std::string env = EnvExampleText();
  std::string joined;
  // Cutting only the "#" keeps the space after it, so "# one two" and "# three" join to " one two
  // three" and a wrapped description can be searched as one line.
  for (const std::string& line : lines(env))
    if (line.rfind("# ", 0) == 0) joined += line.substr(1);
  joined += " ";
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.name);
    EXPECT_NE(joined.find(std::string(" ") + s.description + " "), std::string::npos);
    EXPECT_NE(joined.find(std::string(" ") + s.group + " "), std::string::npos);
  }
}

// The installed file is the example with every setting commented out, so an
// unedited one starts nothing with example credentials.
TEST(SettingsDocTest, ServiceEnvIsTheExampleWithEverySettingCommentedOut) {
  std::vector<std::string> example = lines(EnvExampleText()), service = lines(ServiceEnvText());
  // Each starts with a head of its own, up to the first blank line.
  auto bodyStart = [](const std::vector<std::string>& text) {
    // Without a blank line this gives the size of the text, so the check of e against
    // example.size() must come before the indexing below. The equal body lengths then keep s + i
    // in range too.
    return size_t(std::find(text.begin(), text.end(), std::string()) - text.begin());
  };
  size_t e = bodyStart(example), s = bodyStart(service);
  ASSERT_LT(e, example.size());
  ASSERT_EQ(service.size() - s, example.size() - e);
  for (size_t i = 0; i < example.size() - e; i++) {
    const std::string& want = example[e + i];
    SCOPED_TRACE(want);
    // Blank lines and comments carry over unchanged, and a filled-in "A=b" becomes "#A=b".
    EXPECT_EQ(service[s + i], want.empty() || want[0] == '#' ? want : "#" + want);
  }
  for (const std::string& line : service) EXPECT_TRUE(line.empty() || line[0] == '#') << line;
}

// Each setting is a tagged paragraph: its name in bold, then its default as
// the README gives it and its description.
TEST(SettingsDocTest, ManPageHasAParagraphPerSetting) {
  std::vector<std::string> page = lines(ManPageText());
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page[0].rfind(".TH TEV-AGENT 1 ", 0), 0u) << page[0];
  EXPECT_NE(std::find(page.begin(), page.end(), "tev-agent \\- an AI teammate on a TEV team platform"), page.end())
      << "the NAME section that whatis and apropos read";
  // The search for settings starts here, so a name set in bold in an earlier section can't stand
  // in for its entry. It also means that a line before the match always exists.
  auto environment = std::find(page.begin(), page.end(), ".SH ENVIRONMENT");
  ASSERT_NE(environment, page.end());
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.name);
    auto at = std::find(environment, page.end(), ".B " + RoffText(s.name));
    ASSERT_NE(at, page.end());
    EXPECT_EQ(*(at - 1), ".TP");
    ASSERT_NE(at + 1, page.end());
    std::string lead = s.check == SettingCheck::kRequired ? "(required) "
                       : *s.defaultText ? "(default \\fB" + RoffText(s.defaultText) + "\\fR) "
                                        : RoffText(s.noDefault) + " ";
    EXPECT_EQ(*(at + 1), lead + RoffText(s.description));
  }
  for (const std::string& line : page) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(line.empty()) << "a blank line is a request of its own in roff";
    // Roff takes a leading ' as the start of a request, just like a leading dot, so text must not
    // begin with one unshielded.
    EXPECT_NE(line[0], '\'');
  }
}

// Backticks switch bold on and off, and one left open is closed at the end of the text. A dot or
// quote gets the zero-width \& only at the start, where roff would take it for a request; "mid.
// sentence" stays as it is.
TEST(SettingsDocTest, RoffTextEscapesWhatRoffWouldRead) {
  struct Case {
    const char* markdown;
    const char* roff;
  } cases[] = {
      {"plain words", "plain words"},
      {"a `code` word", "a \\fBcode\\fR word"},
      {"`unclosed", "\\fBunclosed\\fR"},
      {"a back\\slash", "a back\\eslash"},
      {"OpenAI-compatible, --help", "OpenAI\\-compatible, \\-\\-help"},
      {".env is read", "\\&.env is read"},
      {"'quoted' first", "\\&'quoted' first"},
      {"mid. sentence", "mid. sentence"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(RoffText(c.markdown), c.roff);
  }
}

TEST(SettingsDocTest, MarkdownTableHasARowOfThreeCellsPerSetting) {
  std::vector<std::string> rows = lines(MarkdownSettingsTable());
  // The two extra rows are the heading and the rule below it.
  ASSERT_EQ(rows.size(), Settings().size() + 2);
  EXPECT_EQ(rows[0], "| Variable | Default | Meaning |");
  EXPECT_EQ(rows[1], "|---|---|---|");
  for (size_t i = 0; i < Settings().size(); i++) {
    const Setting& s = Settings()[i];
    SCOPED_TRACE(s.name);
    const std::string& row = rows[i + 2];
    // Three cells take four bars, so a fifth would mean that a bar inside a default or description
    // had split its cell.
    EXPECT_EQ(std::count(row.begin(), row.end(), '|'), 4) << row;
    std::string def = s.check == SettingCheck::kRequired ? "required"
                      : *s.defaultText                 ? std::string("`") + s.defaultText + "`"
                                                       : s.noDefault;
    EXPECT_EQ(row.rfind("| `" + std::string(s.name) + "` | " + def + " | ", 0), 0u) << row;
  }
}

// A marker counts only when it is a whole line. Both marker lines stay and what lies between them
// goes, even if that is nothing; a missing marker or the wrong order gives an error.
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
