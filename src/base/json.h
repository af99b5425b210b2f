// JSON at the edge: parsing that returns errors instead of throwing, and a writer
// that prints numbers in their shortest round-trip form (1, not 1.0) with object
// keys in ascending byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace simdjson::dom {
class element;
}  // namespace simdjson::dom

namespace tev {

using json = nlohmann::json;

// How deeply arrays and objects from outside may nest. Every walk of a parsed
// value (copies, writing, formatting) recurses once per level, on threads whose
// stacks may be as small as 2 MiB; a thousand levels use a small part of that.
inline constexpr int kMaxJSONDepth = 1000;

// Both parsers below: deeper nesting than kMaxJSONDepth fails with "exceeds
// maximum nesting depth 1000"; invalid UTF-8 and lone surrogates (escaped ones
// too) inside the text read as U+FFFD; an error quotes at most a few KiB of it.

// The whole text must be one JSON value (white space around it allowed). On an
// error, partial (when given) gets what was read before it: the members of an
// object up to the point of failure.
Result<json> ParseJSON(std::string_view text, json* partial = nullptr);

// ParseJSON without the faster parser: what every reading of the faster one
// must agree with.
Result<json> ParseJSONGeneral(std::string_view text, json* partial = nullptr);

// ParseJSON tries a faster parser first. Texts up to this size are read by one
// it keeps on each thread; a larger text gets its own, freed with it.
inline constexpr std::size_t kKeptJSONParserBytes = 16 * 1024;

// A text larger than kKeptJSONParserBytes is first given to ReadPlainJSON, which
// gives up (false, out untouched) on anything but objects, arrays, strings,
// integers of up to 18 digits (not "-0"), true, false and null, nested at most
// kPlainJSONDepth deep; and on invalid UTF-8, lone surrogates and every fault,
// for the parsers above to read. What it takes it reads as ParseJSON does, each
// string unescaped once, straight into the value.
inline constexpr int kPlainJSONDepth = 64;
bool ReadPlainJSON(std::string_view text, json& out);
// How many texts ReadPlainJSON has taken on this thread.
std::uint64_t PlainParsedJSONCount();

// For records read straight from the faster parser's tree: read gets the root
// of text when that parser takes it whole within kMaxJSONDepth, and returns
// false for anything it does not read exactly as from ParseJSON's value. False
// (the caller then decodes ParseJSON's value) when either gives up.
bool ReadFastJSON(std::string_view text, const std::function<bool(const simdjson::dom::element&)>& read);

// Reads an object of the faster parser's tree for a direct reader: on(index,
// value) for each member whose key is known[index], in the text's order; other
// members are skipped. False when el is not an object, when on gives up, or when
// a known key comes twice (nlohmann keeps the last of them, which a reader that
// goes member by member would not). known holds at most 64 keys.
bool ReadKnownMembers(const simdjson::dom::element& el, std::initializer_list<std::string_view> known,
                      const std::function<bool(size_t index, const simdjson::dom::element& value)>& on);

// How many texts ParseJSON has read with the faster parser on this thread, so
// tests can tell which way a text went.
std::uint64_t FastParsedJSONCount();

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
// The length of that literal.
size_t JSONStringSize(std::string_view text);
// AppendJSONString reserves exactly JSONStringSize for a text longer than this.
inline constexpr size_t kCountedJSONStringBytes = 4096;

// Turns every number inside value into a double, as generic JSON values are held.
void NumbersToDouble(json& value);

}  // namespace tev
