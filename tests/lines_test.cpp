/*
 * Checks that LineSplitter yields the same lines and overflow counts however its input is cut up.
 * split feeds the text in pieces of a fixed size, then calls Finish, which delivers a last line
 * that has no line end.
 */
#include "lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tev {
namespace {

struct Collected {
  std::vector<std::string> lines;
  int overflows = 0;
};

// chunk must be above 0, or the loop never advances.
Collected split(const std::string& input, size_t chunk, size_t max) {
  Collected c;
  // Each view is copied into a string, so the results don't depend on the splitter's buffer.
  LineSplitter s([&](std::string_view l) { c.lines.emplace_back(l); }, [&] { c.overflows++; }, max);
  for (size_t i = 0; i < input.size(); i += chunk) s.Feed(std::string_view(input).substr(i, chunk));
  s.Finish();
  return c;
}

TEST(LineSplitterTest, SameLinesForEveryChunkSize) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
    int overflows;
  } cases[] = {
      {"a\nb\n", {"a", "b"}, 0},
      {"a\r\nb", {"a", "b"}, 0},
      {"a\rb\n", {"a\rb"}, 0},
      {"\n\n", {"", ""}, 0},
      {"x\r\r\n", {"x\r"}, 0},
      // With a bound of 8 bytes (line end included): 7 characters fit, 8 do not.
      {"1234567\n12345678\nok\n", {"1234567", "ok"}, 1},
      {"123456789012345678901234\nafter", {"after"}, 1},
      {"12345678", {}, 1},
  };
  for (const auto& c : cases) {
    // Size 1 separates every \r from its \n.
    for (size_t chunk = 1; chunk <= c.input.size(); chunk++) {
      SCOPED_TRACE(c.input + " chunk " + std::to_string(chunk));
      Collected got = split(c.input, chunk, 8);
      EXPECT_EQ(got.lines, c.want);
      EXPECT_EQ(got.overflows, c.overflows);
    }
  }
}

}  // namespace
}  // namespace tev
