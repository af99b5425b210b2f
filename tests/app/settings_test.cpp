#include "app/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/config.h"
#include "base/format.h"
#include "test_util.h"

namespace tev {
namespace {

// A field's value written the way the table writes defaults, so that a
// default in --help can be compared with what LoadConfig really gives.
std::string fieldText(const Setting& s, const Config& c) {
  struct {
    const Config& c;
    std::string operator()(std::string Config::*f) const { return c.*f; }
    std::string operator()(int64_t Config::*f) const { return std::to_string(c.*f); }
    std::string operator()(double Config::*f) const { return FormatNumber(c.*f); }
    std::string operator()(bool Config::*f) const { return c.*f ? "true" : "false"; }
    std::string operator()(std::chrono::milliseconds Config::*f) const {
      auto ms = (c.*f).count();
      return ms % 1000 == 0 ? std::to_string(ms / 1000) : std::to_string(ms) + "ms";
    }
  } text{c};
  return std::visit(text, s.parser.field);
}

// Per kind of setting: a text that parses, the field it gives, and a text
// that does not parse. For text an empty value is the only one refused.
struct KindValues {
  const char* valid;
  const char* validField;
  const char* invalid;
};
KindValues valuesOf(const Setting& s) {
  switch (s.parser.kind) {
    case SettingKind::kText:
      // The order key must be a JSON pointer, which any text after a "/" is.
      if (std::string_view(s.name) == "TEV_ORDER_KEY") return {"/ given, as written ", "/ given, as written ", ""};
      return {" given, as written ", " given, as written ", ""};
    case SettingKind::kInteger:
      return {"+7", "7", "12abc"};
    case SettingKind::kFloat:
      return {"0.25", "0.25", "warm"};
    case SettingKind::kDuration:
      return {"7", "7", "1.5x"};
    case SettingKind::kSwitch:
      return {"Off", "false", "maybe"};
    case SettingKind::kChoice:
      return {s.choices.back().c_str(), s.choices.back().c_str(), ""};
  }
  return {};
}

bool isRequired(const Setting& s) { return s.check == SettingCheck::kRequired; }

// Every test starts with the required settings filled in and no other one
// set, and gets the environment back as it was.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Setting& s : Settings()) {
      const char* v = std::getenv(s.name);
      saved_[s.name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    reset();
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  void reset() {
    for (const Setting& s : Settings()) {
      if (isRequired(s)) {
        setenv(s.name, (std::string("required ") + s.name).c_str(), 1);
      } else {
        unsetenv(s.name);
      }
    }
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(SettingsTest, NamesAreUniqueAndGroupsStandTogether) {
  std::set<std::string> names;
  std::set<std::string> closedGroups;
  const char* group = nullptr;
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(names.insert(s.name).second) << "listed twice";
    EXPECT_NE(*s.help, 0);
    EXPECT_NE(*s.description, 0);
    if (group != s.group) {
      if (group) closedGroups.insert(group);
      EXPECT_FALSE(closedGroups.count(s.group)) << "its group was interrupted by another";
      group = s.group;
    }
    // The documents need some value to show for every setting.
    if (!*s.defaultText) {
      EXPECT_TRUE(isRequired(s) ? *s.example : *s.noDefault && *s.example);
    }
    if (isRequired(s)) {
      EXPECT_EQ(s.parser.kind, SettingKind::kText);
      EXPECT_STREQ(s.defaultText, "");
    }
    if (s.parser.kind == SettingKind::kChoice) {
      EXPECT_GE(s.choices.size(), 2u);
      EXPECT_NE(std::find(s.choices.begin(), s.choices.end(), s.defaultText), s.choices.end())
          << "the default is not one of the choices";
    }
  }
}

// The default --help shows is the one LoadConfig gives, for an unset variable
// and for one that does not parse.
TEST_F(SettingsTest, UnsetOrUnparsableGivesTheDocumentedDefault) {
  auto unset = LoadConfig();
  ASSERT_TRUE(unset.ok()) << unset.error().message();
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.name);
    if (isRequired(s)) {
      EXPECT_EQ(fieldText(s, *unset), std::string("required ") + s.name);
      continue;
    }
    EXPECT_EQ(fieldText(s, *unset), s.defaultText);

    setenv(s.name, valuesOf(s).invalid, 1);
    tev::testing::LogCapture log;
    auto invalid = LoadConfig();
    unsetenv(s.name);
    ASSERT_TRUE(invalid.ok()) << invalid.error().message();
    EXPECT_EQ(fieldText(s, *invalid), s.defaultText);
    // An empty text counts as unset; any other refused value is named.
    std::vector<std::string> want;
    if (*valuesOf(s).invalid)
      want.push_back("Warning: " + std::string(s.name) + "=\"" + valuesOf(s).invalid + "\" is not a valid " +
                     KindName(s.parser.kind) + "; using the default " + s.defaultText +
                     (s.parser.kind == SettingKind::kDuration ? "s" : ""));
    EXPECT_EQ(log.Lines(), want);
  }
}

// A setting fills its own field and no other one: a row pointing at another
// setting's field fails here.
TEST_F(SettingsTest, AValueSetsItsOwnFieldOnly) {
  auto defaults = LoadConfig();
  ASSERT_TRUE(defaults.ok()) << defaults.error().message();
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.name);
    KindValues values = valuesOf(s);
    setenv(s.name, values.valid, 1);
    auto cfg = LoadConfig();
    reset();
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    for (const Setting& other : Settings()) {
      SCOPED_TRACE(other.name);
      EXPECT_EQ(fieldText(other, *cfg), &other == &s ? values.validField : fieldText(other, *defaults));
    }
  }
}

TEST_F(SettingsTest, RefusalsNameTheSetting) {
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.name);
    struct Case {
      std::string value;
      std::string error;  // empty: accepted
      std::optional<std::string> field = std::nullopt;  // the field's text when not the value's
    };
    std::vector<Case> cases;
    const std::string prefix = std::string(s.name) + " environment variable ";
    if (isRequired(s)) cases.push_back({"", prefix + "is required"});
    bool integer = s.parser.kind == SettingKind::kInteger || s.parser.kind == SettingKind::kDuration;
    if (integer && s.check == SettingCheck::kPositive) {
      cases.push_back({"-1", prefix + "must be positive"});
      cases.push_back({"0", prefix + "must be positive"});
      cases.push_back({"1", ""});
    } else if (integer && s.most > 0) {
      // A bounded setting takes its bounds and gives the default (with a warning) beyond them.
      cases.push_back({std::to_string(s.least), ""});
      cases.push_back({std::to_string(s.most), ""});
      cases.push_back({std::to_string(s.least - 1), "", s.defaultText});
      cases.push_back({std::to_string(s.most + 1), "", s.defaultText});
    } else if (integer) {
      cases.push_back({"-1", s.check == SettingCheck::kNonNegative ? prefix + "must not be negative" : ""});
    }
    if (s.parser.kind == SettingKind::kDuration) {
      // The most whole seconds whose nanoseconds fit in 64 bits, and one more.
      cases.push_back({"9223372036", ""});
      cases.push_back({"9223372037", prefix + "is too large"});
    } else if (integer) {
      cases.push_back({"9223372037", "", s.most > 0 ? std::optional<std::string>(s.defaultText) : std::nullopt});
    }
    if (s.parser.kind == SettingKind::kChoice) {
      for (const std::string& choice : s.choices) cases.push_back({choice, ""});
      // Never trimmed nor folded: a near miss is refused, not taken for the default.
      std::string words;
      for (size_t i = 0; i < s.choices.size(); i++)
        words += (i == 0 ? "" : i + 1 == s.choices.size() ? " or " : ", ") + ("\"" + s.choices[i] + "\"");
      const std::string near = s.choices.back() + " ";
      cases.push_back({near, prefix + "must be " + words + ", not \"" + near + "\""});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      setenv(s.name, c.value.c_str(), 1);
      auto cfg = LoadConfig();
      reset();
      if (c.error.empty()) {
        ASSERT_TRUE(cfg.ok()) << cfg.error().message();
        EXPECT_EQ(fieldText(s, *cfg), c.field.value_or(c.value));
      } else {
        ASSERT_FALSE(cfg.ok());
        EXPECT_EQ(cfg.error().message(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace tev
