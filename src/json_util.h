// JSON at the edge: parsing that returns errors instead of throwing, and a writer
// that prints numbers in their shortest round-trip form (1, not 1.0) with object
// keys in ascending byte order.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tev {

using json = nlohmann::json;

// The whole text must be one JSON value (white space around it allowed).
Result<json> ParseJSON(std::string_view text);

// Reads the first JSON value of text and ignores whatever follows it.
Result<json> ParseFirstJSON(std::string_view text);

// Compact JSON; numbers in shortest form, 1e+21 and up (and below 1e-6) with an exponent.
std::string WriteJSON(const json& value);
void AppendJSON(std::string& out, const json& value);

// A JSON string literal for text, quotes included.
void AppendJSONString(std::string& out, std::string_view text);

// Turns every number inside value into a double, as generic JSON values are held.
void NumbersToDouble(json& value);

}  // namespace tev
