// Text forms of values as they appear in log lines and errors: durations
// (1m30s), lists ([a b c]), argument tables (map[k:v]) and numbers (1e+06).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tev {

using Duration = std::chrono::nanoseconds;

// 0s, 500ms, 1.5s, 1m30s, 2h0m0s, 1.2µs, 7ns; negative values get a leading "-".
std::string FormatDuration(Duration d);

// [a b c]; [] when empty.
std::string FormatList(const std::vector<std::string>& items);

// Shortest general notation: 3, 0.5, 1e+06, 1.5e-07, NaN, +Inf.
std::string FormatNumber(double value);

// Default text form of a generic JSON value: objects as map[key:value ...] with
// keys ascending, arrays as [a b], texts without quotes, null as <nil>.
std::string FormatValue(const nlohmann::json& value);

// How much of a text from outside (an error body, a parser's quote) an error
// or a log line carries.
inline constexpr size_t kMaxQuotedBytes = 4 * 1024;

// text when it has at most limit bytes; otherwise its first bytes, cut at a
// character boundary within limit, and "... (%d bytes)" with the whole size.
// wholeSize: the size of a text of which only the start was kept.
std::string CutText(std::string_view text, size_t limit, size_t wholeSize = 0);

// An argument table; absent (null) and empty both print as map[].
std::string FormatArgs(const nlohmann::json& table);

}  // namespace tev
