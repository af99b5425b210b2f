// Every setting of the agent, described once: its variable, its default, how
// its text becomes a field of Config, and what --help and the documents say.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/config.h"

namespace tev {

// How a variable's text is read. An empty variable counts as unset; a boolean,
// number or duration that does not parse gives the default with a warning.
enum class SettingKind {
  kText,     // taken as written, never trimmed
  kInteger,  // a whole decimal number, an optional sign in front
  kFloat,    // decimal notation only: no "inf" or "nan"
  kDuration, // seconds, or a number with ms, s, m or h; refused when its nanoseconds overflow 64 bits
  kSwitch,   // true/false, 1/0, yes/no, on/off in any case
  kChoice,   // one of the setting's choices, as written; any other text is refused
};

using SettingField =
    std::variant<std::string Config::*, int64_t Config::*, double Config::*, bool Config::*,
                 std::chrono::milliseconds Config::*>;

// Which field a setting fills and how; made only by the functions below, so
// that the kind always matches the field's type.
struct SettingParser {
  SettingKind kind;
  SettingField field;
};
SettingParser TextField(std::string Config::*field);
SettingParser IntegerField(int64_t Config::*field);
SettingParser FloatField(double Config::*field);
SettingParser DurationField(std::chrono::milliseconds Config::*field);
SettingParser SwitchField(bool Config::*field);
SettingParser ChoiceField(std::string Config::*field);

enum class SettingCheck {
  kNone,
  kRequired,     // "<NAME> environment variable is required" when empty
  kNonNegative,  // "<NAME> environment variable must not be negative"
  kPositive,     // "<NAME> environment variable must be positive"
};

struct Setting {
  const char* name;
  SettingParser parser;
  SettingCheck check;
  // The default as --help shows it, and as it is parsed when the variable is
  // unset; "" for a required setting or one without a value by default.
  const char* defaultText;
  const char* help;  // the few words of --help
  // Where the documents file the setting: settings of one group stand
  // together, under the group's heading.
  const char* group;
  // The documents' default when defaultText is "" and the setting is
  // optional, such as "(none)".
  const char* noDefault;
  // A value the example environment file shows for a setting without a
  // default; a required setting's is written there uncommented.
  const char* example;
  const char* description;  // a sentence or more for the documents, in Markdown
  // The values a kChoice setting takes, its default among them.
  std::vector<std::string> choices = {};
  // An integer setting's bounds when max > min: a value outside them gives the
  // default with a warning.
  int64_t min = 0;
  int64_t max = 0;
};

// What a warning about a value that does not parse calls its kind: "boolean",
// "duration", "number" or "integer"; "" for kinds that never warn.
const char* KindName(SettingKind kind);

// The default the way a warning names it: a duration's with its unit ("600s").
std::string DefaultForWarning(const Setting& s);

// In the order --help lists them.
const std::vector<Setting>& Settings();

}  // namespace tev
