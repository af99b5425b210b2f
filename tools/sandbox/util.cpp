/*
 * Implements the helpers for JSON, ids, time stamps and logging. They are independent of each
 * other; RandomHex alone keeps state between calls, behind its own mutex.
 */
#include "util.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <random>

namespace tev::sandbox {

Outcome<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Failure{e.what()};
  }
}

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string RandomHex(size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  // The engine is shared by all callers and drawing from it changes its state, so the lock covers
  // the whole loop. Each byte gives two digits: RandomHex(4) returns 8 characters.
  std::lock_guard<std::mutex> lock(mu);
  for (size_t i = 0; i < bytes; i++) {
    auto b = static_cast<unsigned>(engine() & 0xff);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

std::string NowUTC() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

LogFn StderrLogger() {
  return [](const std::string& text) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char prefix[32];
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    // Built as one string so that a line normally goes out in one write and does not mix with
    // other threads' lines. The stamp is local time, unlike NowUTC.
    std::string line = prefix + text + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      // A write may take only part of the line, so the loop continues with the rest; on an error
      // the remainder is dropped.
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
}

// Line breaks and tabs become spaces to keep the log entry on one line. max counts bytes and
// excludes the dots: 130 bytes clipped to 120 give 123.
std::string Clip(std::string_view text, size_t max) {
  std::string out;
  for (char c : text.substr(0, max)) out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  if (text.size() > max) out += "...";
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.substr(0, 4) == "127.";
}

}  // namespace tev::sandbox
