// JSON at the edge: parsing that returns errors instead of throwing, and a writer
// that prints numbers in their shortest round-trip form (1, not 1.0) with object
// keys in ascending byte order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tev {

using json = nlohmann::json;

// How deeply arrays and objects from outside may nest. Every walk of a parsed
// value (copies, writing, formatting) recurses once per level, on threads whose
// stacks may be as small as 2 MiB; a thousand levels use a small part of that.
inline constexpr int kMaxJSONDepth = 1000;

// Both parsers: deeper nesting than kMaxJSONDepth fails with "exceeds maximum
// nesting depth 1000"; invalid UTF-8 and lone surrogates (escaped ones too)
// inside the text read as U+FFFD; an error quotes at most a few KiB of it.

// The whole text must be one JSON value (white space around it allowed). On an
// error, partial (when given) gets what was read before it: the members of an
// object up to the point of failure. The usual texts are read by a faster
// reader that gives the same values; nlohmann reads the rest.
Result<json> ParseJSON(std::string_view text, json* partial = nullptr);

// Reads the first JSON value of text and ignores whatever follows it.
Result<json> ParseFirstJSON(std::string_view text);

// text with every invalid UTF-8 sequence (each maximal ill-formed part) and every
// escaped lone surrogate ("\ud800") replaced by U+FFFD; false and out untouched
// when there is nothing to replace.
bool RepairJSONText(std::string_view text, std::string& out);

// Compact JSON; numbers in shortest form, 1e+21 and up (and below 1e-6) with an exponent.
std::string WriteJSON(const json& value);
void AppendJSON(std::string& out, const json& value);

// A JSON string literal for text, quotes included.
void AppendJSONString(std::string& out, std::string_view text);
// The same literal as a string of its own, for a message that quotes a text.
std::string JSONString(std::string_view text);
// The length of that literal.
size_t JSONStringSize(std::string_view text);
// AppendJSONString reserves exactly JSONStringSize for a text longer than this.
inline constexpr size_t kCountedJSONStringBytes = 4096;

// A member of a document read leniently: a string member, or the strings of
// an array member; missing or of another type, empty (and other items are
// skipped), as a peer's optional fields and a later file version need.
std::string StringMember(const json& object, const char* name);
std::vector<std::string> StringsMember(const json& object, const char* name);

}  // namespace tev
