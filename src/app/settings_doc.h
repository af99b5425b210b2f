// The documents made from the settings table: the example environment file
// of the service, the file the package installs, and the README's table of
// settings.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tev {

// packaging/tev-agent.env.example: the required settings filled in with an
// example, every other one commented out with its default or an example.
std::string EnvExampleText();

// packaging/tev-agent.env, the package's /etc/tev-agent/tev-agent.env: the
// same settings, every one commented out, so that an unedited file leaves the
// service refusing to start rather than logging in with example values.
std::string ServiceEnvText();

// The README's configuration table, in Markdown.
std::string MarkdownSettingsTable();

// The lines around the table in the README.
inline constexpr std::string_view kReadmeSettingsBegin = "<!-- settings:begin -->\n";
inline constexpr std::string_view kReadmeSettingsEnd = "<!-- settings:end -->\n";

// readme with what stands between the two marker lines replaced by table; an
// error when the markers are missing or out of order.
Result<std::string> WithReadmeSettings(std::string_view readme, std::string_view table);

}  // namespace tev
