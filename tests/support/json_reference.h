// nlohmann's own reading of a text, after the U+FFFD repair ParseJSON makes:
// what ParseJSON's faster path must agree with, value and number kinds alike.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace tev::testing {

// Discarded when nlohmann refuses the text.
inline json ReferenceJSON(std::string_view text) {
  std::string repaired;
  if (RepairJSONText(text, repaired)) text = repaired;
  return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace tev::testing
