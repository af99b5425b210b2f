/*
 * Turns a reply's headers into a retry verdict and a bounded wait, and separately classifies
 * status codes. Header text goes through number or httpDate, which yield nothing on a mismatch,
 * and the resulting seconds pass through capped. Neither public function consults the other, so
 * weighing hints against status is left to the caller.
 */
#include "model/retry_policy.h"

#include <time.h>

#include <cmath>
#include <string>

namespace tev {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-negative decimal number ("3", "0.25"), as the SDKs accept; nothing else.
std::optional<double> number(std::string_view s) {
  s = trimmed(s);
  // At 32 characters the value stays well within a double's range, so std::stod below cannot
  // throw.
  if (s.empty() || s.size() > 32) return std::nullopt;
  bool digits = false, dot = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return std::nullopt;
    }
  }
  // "5." and ".5" pass, but "." alone has no digit for std::stod to convert.
  if (!digits) return std::nullopt;
  double v = std::stod(std::string(s));
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::chrono::nanoseconds capped(double seconds) {
  // Compared as doubles before the cast, since a huge value would overflow the nanosecond count.
  if (seconds >= static_cast<double>(kMaxRetryAfter.count())) return kMaxRetryAfter;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// "Sun, 06 Nov 1994 08:49:37 GMT", the one form services send.
std::optional<std::chrono::system_clock::time_point> httpDate(std::string_view s) {
  std::string text(trimmed(s));
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

RetryHints ReadRetryHints(const HttpResponse& resp, std::chrono::system_clock::time_point now) {
  RetryHints hints;
  if (const std::string* v = resp.Header("x-should-retry")) {
    std::string_view word = trimmed(*v);
    // The match is exact and case-sensitive; any other word leaves the hint unset.
    if (word == "true") hints.shouldRetry = true;
    if (word == "false") hints.shouldRetry = false;
  }
  if (const std::string* v = resp.Header("retry-after-ms")) {
    if (auto ms = number(*v)) {
      // "1500" becomes 1.5 s, and retry-after is then not read.
      hints.retryAfter = capped(*ms / 1000);
      return hints;
    }
  }
  if (const std::string* v = resp.Header("retry-after")) {
    if (auto seconds = number(*v)) {
      hints.retryAfter = capped(*seconds);
    } else if (auto when = httpDate(*v)) {
      auto left = std::chrono::duration<double>(*when - now).count();
      hints.retryAfter = capped(left > 0 ? left : 0);
    }
  }
  return hints;
}

bool IsRetryableStatus(long status) { return status == 408 || status == 409 || status == 429 || (status >= 500 && status <= 599); }

}  // namespace tev
