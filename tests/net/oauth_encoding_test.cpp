/*
 * Runs sample strings, an empty one and one with a NUL byte among them, through the encoders and
 * compares the exact output.
 */
#include "net/oauth_encoding.h"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(OAuthEncodingTest, Base64AndPercent) {
  struct Case {
    std::string in;
    const char* b64;
    const char* b64url;
    const char* percent;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "f"},
      {"fo", "Zm8=", "Zm8", "fo"},
      {"foo", "Zm9v", "Zm9v", "foo"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "%FB%FF%BF"},
      {"a b+c/d:e~f._-", "YSBiK2MvZDplfmYuXy0=", "YSBiK2MvZDplfmYuXy0", "a%20b%2Bc%2Fd%3Ae~f._-"},
      {std::string("\0&=", 3), "ACY9", "ACY9", "%00%26%3D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    EXPECT_EQ(Base64(c.in), c.b64);
    EXPECT_EQ(Base64URL(c.in), c.b64url);
    EXPECT_EQ(PercentEncode(c.in), c.percent);
  }
  // A space becomes %20, not +, an & inside a value is escaped, and an empty value still keeps its
  // equals sign.
  EXPECT_EQ(FormEncode({{"a b", "1&2"}, {"c", ""}}), "a%20b=1%262&c=");
}

}  // namespace
}  // namespace tev
