/*
 * Pins the exact text that the formatting helpers produce and which inputs the two JSON parsers
 * accept. The tests share no state: each feeds literal inputs to its helper and compares the
 * result, mostly through tables whose rows are named in a trace when they fail.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/json.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

// Zero units inside a duration are kept, as in 1h0m0s, and 3723 s splits into 3600 + 2 * 60 + 3.
// The last two rows are the int64 limits in nanoseconds: the minimum is one larger in magnitude
// than the maximum, so it cannot be negated as an int64.
TEST(FormatDurationTest, Table) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {5s, "5s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3723s, "1h2m3s"},
      {-5s, "-5s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// The exponent form starts at a million and below 0.0001, yet no digits are lost: 1234567 gives
// 1.234567e+06, not a rounded value.
TEST(FormatNumberTest, ShortestGeneralNotation) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {3, "3"},         {0.5, "0.5"},       {1e6, "1e+06"},     {123456, "123456"},
      {1234567, "1.234567e+06"},            {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-2.25, "-2.25"}, {0.1, "0.1"},       {1e21, "1e+21"},    {0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatNumber(c.v), c.want);
  }
}

TEST(FormatValueTest, TablesListsAndScalars) {
  // Keys come out sorted at both levels whatever their order here, and strings are unquoted, so
  // the space in "t e" stays bare.
  json args = json::parse(R"({"b":[1,"x",true,null],"a":{"z":0.5,"y":"t e"},"c":1e6})");
  EXPECT_EQ(FormatArgs(args), "map[a:map[y:t e z:0.5] b:[1 x true <nil>] c:1e+06]");
  EXPECT_EQ(FormatArgs(json()), "map[]");
  EXPECT_EQ(FormatArgs(json::object()), "map[]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a", "b", "c"}), "[a b c]");
}

TEST(WriteJSONTest, NumbersAndKeyOrder) {
  json v = json::parse(R"({"b":1,"a":2.5,"c":[1.0,1e21,1e-7,0.000001,100000000000000000000]})");
  // Numbers follow other rules than in FormatNumber: 1e-7 has no padded exponent, and 1e20 is
  // written with all its digits while 1e21 is not.
  EXPECT_EQ(WriteJSON(v), R"({"a":2.5,"b":1,"c":[1,1e+21,1e-7,0.000001,100000000000000000000]})");
  EXPECT_EQ(WriteJSON(json("line\n\"q\"\x01")), R"("line\n\"q\"\u0001")");
}

// The limit counts bytes of the kept text, not of the result, which also carries the suffix with
// the full size. With limit 4, "abc\xC3\xA9z" would be cut after \xC3, so the cut moves back to 3
// bytes; limit 5 keeps the whole character.
TEST(CutTextTest, AtTheLimitAndPastIt) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string want;
  } cases[] = {
      {"fits exactly", "abcd", 4, "abcd"},
      {"one past", "abcde", 4, "abcd... (5 bytes)"},
      {"empty", "", 0, ""},
      // "\xC3\xA9" is one character: the cut never splits it.
      {"before a two-byte character", "abc\xC3\xA9z", 4, "abc... (6 bytes)"},
      {"after it", "abc\xC3\xA9z", 5, "abc\xC3\xA9... (6 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutText(c.text, c.limit), c.want);
  }
}

TEST(ParseJSONTest, WholeTextVersusFirstValue) {
  EXPECT_TRUE(ParseJSON(" {} ").ok());
  EXPECT_FALSE(ParseJSON("{} x").ok());
  EXPECT_FALSE(ParseJSON("").ok());
  // Text after the first value is ignored here, where ParseJSON would fail on it.
  auto first = ParseFirstJSON(R"({"a":1} trailing junk)");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(ParseFirstJSON("<html>").ok());
}

}  // namespace
}  // namespace tev
