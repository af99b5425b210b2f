/*
 * Checks the JSON helpers at their edges: how deep a text may nest, how broken characters are
 * repaired, how long an error message may grow and how strings are escaped. Tables of cases go
 * through the parser or writer, and SCOPED_TRACE names the row that failed. Several tests close
 * the loop by parsing what was written or writing what was parsed. They share constants and the
 * nested builder but no changing state, so their order does not matter.
 */
#include "json_util.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "format.h"
#include "test_util.h"

namespace tev {
namespace {

using tev::testing::kSanitized;

// depth levels alternating between objects and arrays around a number.
std::string nested(int depth) {
  // Closers are collected in opening order and reversed at the end, which works because each is
  // one character. nested(3) gives {"k":[{"k":7}]}, the same compact form WriteJSON must produce
  // below.
  std::string open, close;
  for (int i = 0; i < depth; i++) {
    open += i % 2 ? "[" : "{\"k\":";
    close += i % 2 ? "]" : "}";
  }
  return open + "7" + std::string(close.rbegin(), close.rend());
}

// Compared for equality, so the parser may add no position or quoted text to this message.
const std::string kTooDeep = "exceeds maximum nesting depth " + std::to_string(kMaxJSONDepth);

TEST(JSONDepthTest, LimitHoldsForEveryShape) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']'), true},
      {"arrays one past", std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'), false},
      {"mixed at the limit", nested(kMaxJSONDepth), true},
      {"mixed one past", nested(kMaxJSONDepth + 1), false},
      // Refused before the rest of the text is even looked at.
      {"unclosed million", std::string(1000000, '['), false},
      {"million objects", [] {
         std::string s;
         for (int i = 0; i < 1000000; i++) s += "{\"a\":";
         return s;
       }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entry points must stop at the same depth with the same message.
    for (bool whole : {true, false}) {
      auto parsed = whole ? ParseJSON(c.text) : ParseFirstJSON(c.text);
      EXPECT_EQ(parsed.ok(), c.ok);
      // EXPECT_EQ does not end the test, so parsed.ok() is tested again before error() is read.
      if (!c.ok && !parsed.ok()) {
        EXPECT_EQ(parsed.error().message(), kTooDeep);
      }
    }
  }
}

// The deepest accepted value survives every walk the agent makes of a value on a
// stack half the smallest default thread stack (2 MiB); sanitizers make frames
// many times larger, so their builds get more.
TEST(JSONDepthTest, DeepestAcceptedValueIsWalkedOnASmallStack) {
  auto parsed = ParseJSON(nested(kMaxJSONDepth));
  ASSERT_TRUE(parsed.ok());
  // A capturing lambda cannot become the plain function pointer pthread_create takes, so a
  // captureless one gets this object's address through the void* argument.
  std::function<void()> walks = [&] {
    // The copy is local to the thread, so its destruction runs on the small stack too.
    json copy = *parsed;
    EXPECT_TRUE(copy == *parsed);
    std::string written = WriteJSON(copy);
    // The text is taken before NumbersToDouble changes the 7 into a floating-point number.
    EXPECT_EQ(written, nested(kMaxJSONDepth));
    EXPECT_FALSE(FormatValue(copy).empty());
    NumbersToDouble(copy);
    auto again = ParseJSON(written);
    EXPECT_TRUE(again.ok());
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 16 MiB with sanitizers, otherwise 1 MiB. The size must be set before pthread_create reads the
  // attributes.
  pthread_attr_setstacksize(&attr, kSanitized ? 16u << 20 : 1u << 20);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr, [](void* f) -> void* { (*static_cast<std::function<void()>*>(f))(); return nullptr; },
                &walks),
            0);
  // walks and parsed live on this stack and the thread uses them by reference, so the join must
  // come before the test returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JSONDepthTest, NumbersToDoubleWalksAnyDepth) {
  // Built in memory, where no parser's bound applies.
  json v = 1;
  // Moving keeps each step cheap; copying v would walk the whole depth built so far.
  for (int i = 0; i < 200000; i++) {
    json a = json::array();
    a.push_back(std::move(v));
    v = std::move(a);
  }
  NumbersToDouble(v);
  // Descends by pointer instead of recursion, so the check itself needs no deep stack.
  const json* inner = &v;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_TRUE(inner->is_number_float());
}

TEST(JSONRepairTest, InvalidTextReadsAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  // A sequence cut short becomes one replacement for its valid start, while bytes that cannot
  // belong together count one by one: E2 82 before z gives one, but ED A0 80 gives three, since A0
  // may not follow ED.
  struct Case {
    const char* name;
    std::string literal;  // inside the quotes of a JSON string
    std::string want;
  } cases[] = {
      {"valid multi-byte text stays", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray continuation byte", "a\x80z", "a" + r + "z"},
      {"byte that never starts a character", "a\xFFz", "a" + r + "z"},
      {"truncated three-byte sequence is one replacement", "a\xE2\x82z", "a" + r + "z"},
      {"truncated four-byte sequence at the end", "a\xF0\x9F\x98", "a" + r},
      {"overlong form", "\xC0\xAF", r + r},
      {"encoded surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"escaped lone high surrogate", "a\\ud800z", "a" + r + "z"},
      {"escaped lone low surrogate", "\\uDC00", r},
      {"high surrogate at the end", "x\\ud83d", "x" + r},
      {"escaped pair stays", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"high then pair", "\\ud800\\ud800\\udc00", r + "\xF0\x90\x80\x80"},
      {"high then another escape", "\\ud800\\n", r + "\n"},
      {"escaped backslash before u", "\\\\ud800", "\\ud800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseJSON("{\"k\":\"" + c.literal + "\",\"" + c.literal + "\":1}");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ((*parsed)["k"], c.want);
    EXPECT_TRUE(parsed->contains(c.want)) << "the key is repaired too";
  }
}

TEST(JSONRepairTest, RepairReportsWhetherAnythingChanged) {
  // The marker shows that out is left alone when nothing needs repair, so a caller must check the
  // result before using it.
  std::string out = "untouched";
  EXPECT_FALSE(RepairJSONText("{\"a\":\"\xC3\xA9 \\u00e9 \\ud83d\\ude00\"}", out));
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(RepairJSONText("[\"\xFF\"]", out));
  EXPECT_EQ(out, "[\"\xEF\xBF\xBD\"]");
  // Outside a string a bad byte stays an error, but the error quotes valid text.
  auto parsed = ParseJSON("[\xFF]");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message().find('\xFF'), std::string::npos) << parsed.error().message();
}

TEST(JSONErrorTest, ErrorQuotesAtMostAFewKiB) {
  // The parser's message quotes the whole token it failed in.
  std::string text = "\"" + std::string(1 << 20, 'a') + "\x01\"";
  auto parsed = ParseJSON(text);
  ASSERT_FALSE(parsed.ok());
  const std::string& m = parsed.error().message();
  // The 64 bytes leave room for the wording around the quoted part.
  EXPECT_LE(m.size(), kMaxQuotedBytes + 64);
  EXPECT_NE(m.find("... ("), std::string::npos) << m.substr(0, 200);
}

TEST(AppendJSONStringTest, EscapesBetweenRunsOfPlainText) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain only", "write the report", R"("write the report")"},
      {"escape first", "\"quoted", R"("\"quoted")"},
      {"escape last", "back\\", R"("back\\")"},
      {"only escapes", "\"\\\n", R"("\"\\\n")"},
      {"runs between escapes", "a\tb\rc\bd\fe", R"("a\tb\rc\bd\fe")"},
      {"other control characters as \\u00XX", std::string("x\x01y\x1fz\0", 6), R"("x\u0001y\u001fz\u0000")"},
      {"DEL and UTF-8 unchanged", "\x7f\xC3\xA9\xE2\x9C\x93", "\"\x7f\xC3\xA9\xE2\x9C\x93\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Existing content must survive, since the function appends.
    std::string out = "prefix:";
    AppendJSONString(out, c.text);
    EXPECT_EQ(out, "prefix:" + c.want);
  }
}

TEST(AppendJSONStringTest, EveryASCIICharacterRoundTrips) {
  std::string all;
  // Covers 0 to 127, hence NUL, the quote, the backslash and DEL.
  for (int c = 0; c < 128; c++) all.push_back(static_cast<char>(c));
  // Long runs on both sides of each escape, as in a large tool result.
  std::string text = std::string(1000, 'a') + all + std::string(1000, 'b') + all;
  std::string out;
  AppendJSONString(out, text);
  auto parsed = ParseJSON(out);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->get<std::string>(), text);
}

}  // namespace
}  // namespace tev
