// The one process-wide logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS text\n", written whole in a single write.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tev {

// Writes one line; text empty gives the prefix alone.
void Log(std::string_view text);

// printf-style convenience; only plain %s/%d style specifiers are meant here.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests divert lines here (the text without its prefix); nullptr restores stderr.
using LogSink = std::function<void(std::string_view text)>;
void SetLogSink(LogSink sink);

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string LogPrefix();

}  // namespace tev
