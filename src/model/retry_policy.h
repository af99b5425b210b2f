// When a failed model request is tried again, and after how long: by the HTTP
// status and the service's own hints, never by words in an error body.
#pragma once

#include <chrono>
#include <optional>

#include "base/result.h"
#include "net/http.h"

namespace tev {

// The longest wait a service's Retry-After may ask for; a longer one is cut to it.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// What an error reply says about trying again.
struct RetryHints {
  std::optional<bool> shouldRetry;                     // x-should-retry: true or false
  std::optional<std::chrono::nanoseconds> retryAfter;  // at most kMaxRetryAfter
};

// retry-after-ms first, then Retry-After in delta-seconds or as an HTTP date
// (a date in the past is no wait); values that read as neither are ignored.
RetryHints ReadRetryHints(const HttpResponse& resp, std::chrono::system_clock::time_point now);

// 408, 409, 429 and every 5xx.
bool IsRetryableStatus(long status);

}  // namespace tev
