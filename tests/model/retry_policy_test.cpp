/*
 * Checks how retry hints are read out of response headers and which HTTP statuses may be retried.
 * Header lists go through withHeaders into a 429 response, and ReadRetryHints parses them against
 * the fixed time kNow, so waits given as dates come out exact. The wait and the yes-or-no hint
 * have separate tables, while the status checks need no response at all.
 */
#include "model/retry_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tev {
namespace {

using namespace std::chrono_literals;

HttpResponse withHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  HttpResponse r;
  r.status = 429;
  r.headers = std::move(headers);
  return r;
}

// Sun, 06 Nov 1994 08:49:37 GMT
const auto kNow = std::chrono::system_clock::from_time_t(784111777);

TEST(RetryPolicyTest, RetryAfterFormsAndTheCap) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty optional means the headers gave no usable wait, which differs from 0s, a valid wait
    // of no length. Date cases are measured from kNow: 08:49:42 is 5 s after 08:49:37, an hour
    // ahead is 3600 s and is cut to 60 s, and a past date gives 0s.
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"seconds", {{"retry-after", "3"}}, 3s},
      {"seconds with spaces", {{"retry-after", " 7 "}}, 7s},
      {"fraction of a second", {{"retry-after", "1.5"}}, 1500ms},
      {"zero", {{"retry-after", "0"}}, 0s},
      {"at the cap", {{"retry-after", "60"}}, 60s},
      {"over the cap", {{"retry-after", "61"}}, 60s},
      {"far over the cap", {{"retry-after", "99999999999999999999"}}, 60s},
      {"milliseconds", {{"retry-after-ms", "250"}}, 250ms},
      {"milliseconds over the cap", {{"retry-after-ms", "60001"}}, 60s},
      {"milliseconds win", {{"retry-after", "20"}, {"retry-after-ms", "40"}}, 40ms},
      {"broken milliseconds leave the seconds", {{"retry-after-ms", "soon"}, {"retry-after", "2"}}, 2s},
      {"date ahead", {{"retry-after", "Sun, 06 Nov 1994 08:49:42 GMT"}}, 5s},
      {"date an hour ahead", {{"retry-after", "Sun, 06 Nov 1994 09:49:37 GMT"}}, 60s},
      {"date passed", {{"retry-after", "Sun, 06 Nov 1994 08:00:00 GMT"}}, 0s},
      {"date with another zone", {{"retry-after", "Sun, 06 Nov 1994 08:49:42 +0000"}}, std::nullopt},
      {"negative", {{"retry-after", "-1"}}, std::nullopt},
      {"word", {{"retry-after", "soon"}}, std::nullopt},
      {"empty", {{"retry-after", ""}}, std::nullopt},
      {"two dots", {{"retry-after", "1.2.3"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetryHints got = ReadRetryHints(withHeaders(c.headers), kNow);
    EXPECT_EQ(got.retryAfter, c.want);
    EXPECT_EQ(got.shouldRetry, std::nullopt);
  }
}

TEST(RetryPolicyTest, ShouldRetryTakesOnlyItsTwoWords) {
  struct Case {
    const char* value;
    std::optional<bool> want;
  } cases[] = {{"true", true}, {"false", false}, {" true", true}, {"TRUE", std::nullopt}, {"1", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ReadRetryHints(withHeaders({{"x-should-retry", c.value}}), kNow).shouldRetry, c.want);
  }
}

TEST(RetryPolicyTest, RetryableStatuses) {
  // The 5xx range is probed at both ends: 500 and 599 are in, 499 and 600 are out. Below it 408,
  // 409 and 429 are accepted, and 0 is refused.
  for (long s : {408L, 409L, 429L, 500L, 502L, 503L, 504L, 599L}) EXPECT_TRUE(IsRetryableStatus(s)) << s;
  for (long s : {0L, 200L, 400L, 401L, 403L, 404L, 410L, 422L, 499L, 600L}) EXPECT_FALSE(IsRetryableStatus(s)) << s;
}

}  // namespace
}  // namespace tev
