#include "base/json.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "base/format.h"
#include "json_reference.h"
#include "test_util.h"

namespace tev {
namespace {

using tev::testing::kSanitized;

// depth levels alternating between objects and arrays around a number.
std::string nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; i++) {
    open += i % 2 ? "[" : "{\"k\":";
    close += i % 2 ? "]" : "}";
  }
  return open + "7" + std::string(close.rbegin(), close.rend());
}

// How deep the faster reader nests before it leaves a text to nlohmann.
constexpr int kPlainDepth = 64;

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
    for (bool whole : {true, false}) {
      auto parsed = whole ? ParseJSON(c.text) : ParseFirstJSON(c.text);
      EXPECT_EQ(parsed.ok(), c.ok);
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
  std::function<void()> walks = [&] {
    json copy = *parsed;
    EXPECT_TRUE(copy == *parsed);
    std::string written = WriteJSON(copy);
    EXPECT_EQ(written, nested(kMaxJSONDepth));
    EXPECT_FALSE(FormatValue(copy).empty());
    // The parse itself recurses too.
    auto again = ParseJSON(written);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(*again == *parsed);
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSanitized ? 16u << 20 : 1u << 20);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr, [](void* f) -> void* { (*static_cast<std::function<void()>*>(f))(); return nullptr; },
                &walks),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Every number with its kind, so 1, 1u and 1.0 (equal to nlohmann's ==) differ.
std::string withKinds(const json& v) {
  switch (v.type()) {
    case json::value_t::array: {
      std::string out = "[";
      for (const auto& item : v) out += withKinds(item) + ",";
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      for (const auto& [key, item] : v.items()) out += json(key).dump() + ":" + withKinds(item) + ",";
      return out + "}";
    }
    case json::value_t::number_unsigned:
      return "u" + v.dump();
    case json::value_t::number_integer:
      return "i" + v.dump();
    case json::value_t::number_float:
      return (std::signbit(v.get<double>()) ? "f-" : "f+") + v.dump();
    default:
      return v.dump();
  }
}

// Each text read by ParseJSON, as it is and within white space, gives what
// nlohmann alone gives for it (after the U+FFFD repair): the faster reader must
// read what it takes the same, and leave the rest (floats, "-0", long integers,
// text to repair, deep nesting, every fault) to nlohmann.
TEST(JSONFastPathTest, ReadsEveryTextAsNlohmannDoes) {
  std::string bigEscaped = "\"";
  for (int i = 0; i < 50000; i++) bigEscaped += "line \\\"" + std::to_string(i) + "\\\"\\n\\u00e9\\t";
  bigEscaped += "\"";
  std::string bigMixed = "{";
  for (int i = 0; i < 5000; i++) {
    bigMixed += "\"k" + std::to_string(i % 4000) + "\":[" + std::to_string(i) + ",-" + std::to_string(i + 1) + "," +
                std::to_string(i) + ".5,1e" + std::to_string(i % 300) + ",true,null,\"2024-0" +
                std::to_string(i % 9) + "\"],";
  }
  bigMixed += "\"end\":{}}";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"zero", "0", true},
      {"minus zero is nlohmann's signed integer", "-0", true},
      {"minus zero inside an array", "[1, -0]", true},
      {"minus zero after a key", "{\"a\":\n-0}", true},
      {"minus zero float", "-0.0", true},
      {"minus zero with an exponent", "[-0e1]", true},
      {"minus zero inside strings only", "[\"2024-01-05\", \"a -0 b\"]", true},
      {"exponent without a point", "1e2", true},
      {"point", "1.0", true},
      {"underflow", "1e-400", true},
      {"overflow", "1E400", false},
      {"largest unsigned", "18446744073709551615", true},
      {"one past the largest unsigned", "18446744073709551616", true},
      {"largest signed", "9223372036854775807", true},
      {"the longest integer read plainly", "[999999999999999999, -999999999999999999]", true},
      {"one digit more", "[1000000000000000000]", true},
      {"negative integers", "[-1, -42, 7]", true},
      {"one past the largest signed", "9223372036854775808", true},
      {"smallest signed", "-9223372036854775808", true},
      {"one below the smallest signed", "-9223372036854775809", true},
      {"long integer", "[123456789012345678901234567890]", true},
      {"doubles", "[0.1, 2.5e-3, -1.7976931348623157e308, 5e-324, 3.141592653589793]", true},
      {"escapes", R"(["a\"b\\c\/d\b\f\n\r\t\u00e9\u20AC\ud83d\ude00"])", true},
      {"escaped NUL", R"({"\u0000k":"\u0000x"})", true},
      {"raw UTF-8 of every length", "[\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"]", true},
      {"upper-case hex", R"(["\u00E9\uD83D\uDE00"])", true},
      {"duplicate keys keep the last", R"({"a":1,"a":[2],"b":{"c":1,"c":"last"},"a":{"x":-3}})", true},
      {"a key given twice out of order", R"({"b":1,"a":2,"b":"x","a":null})", true},
      {"short strings up to a block", R"(["", "a", "fifteen bytes..", "sixteen bytes...", "seventeen bytes.."])", true},
      {"short strings with a byte of every kind", "[\"a\x7F\", \"\xC3\xA9\", \"a\\u0041\", \"\x7F\x20~\"]", true},
      {"control character in a short string", "[\"\x1F\"]", false},
      {"invalid UTF-8 in a short string is repaired", "[\"\x80\"]", true},
      {"empty containers", "[{}, [], [[]], {\"a\":{}}, \"\", true, false, null]", true},
      {"white space everywhere", " \t\r\n{ \"a\" : [ 1 , \"b\" ] , \"c\" :\nnull }\n", true},
      {"arrays at the plain depth", std::string(kPlainDepth, '[') + std::string(kPlainDepth, ']'), true},
      {"arrays one past the plain depth", std::string(kPlainDepth + 1, '[') + std::string(kPlainDepth + 1, ']'), true},
      {"mixed at the plain depth", nested(kPlainDepth), true},
      {"mixed one past the plain depth", nested(kPlainDepth + 1), true},
      {"arrays at the depth limit", std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']'), true},
      {"mixed at the depth limit", nested(kMaxJSONDepth), true},
      {"arrays one past the limit", std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'), false},
      {"mixed one past the limit", nested(kMaxJSONDepth + 1), false},
      {"invalid UTF-8 is repaired", "[\"a\xFFz\", \"\xC0\xAF\", {\"\xED\xA0\x80\":1}]", true},
      {"lone high surrogate is repaired", R"(["\ud800"])", true},
      {"lone low surrogate is repaired", R"(["\udc00x"])", true},
      {"high surrogate before a pair is repaired", R"(["\ud800\ud800\udc00"])", true},
      {"high surrogate before another escape is repaired", R"(["\ud800\n"])", true},
      {"invalid UTF-8 in a large text is repaired", "[\"\xFF\"," + bigEscaped + "]", true},
      {"unescaped control character", "[\"a\x01\"]", false},
      {"trailing comma", "[1,]", false},
      {"two values", "1 2", false},
      {"unclosed", "{\"a\":[1", false},
      {"unclosed string", "[\"abc", false},
      {"string ending in a backslash", "[\"abc\\", false},
      {"unknown escape", R"(["a\x"])", false},
      {"short unicode escape", R"(["\u12"])", false},
      {"bad hex", R"(["\u12g4"])", false},
      {"misspelt literal", "[tru]", false},
      {"missing colon", "{\"a\" 1}", false},
      {"missing comma", "[1 2]", false},
      {"leading zero", "[01]", false},
      {"a megabyte of escaped text", bigEscaped, true},
      {"a tool's large result", "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[{\"type\":\"text\",\"text\":" + bigEscaped + "}],\"isError\":false}}", true},
      {"a large object of every kind", bigMixed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json want = testing::ReferenceJSON(c.text);
    for (const std::string& text : {c.text, " \n" + c.text + std::string(17 * 1024, ' ')}) {
      SCOPED_TRACE(std::to_string(text.size()) + " bytes");
      auto parsed = ParseJSON(text);
      ASSERT_EQ(parsed.ok(), c.ok) << (parsed.ok() ? "" : parsed.error().message());
      if (c.ok) {
        ASSERT_FALSE(want.is_discarded());
        EXPECT_EQ(withKinds(*parsed), withKinds(want));
      } else if (c.text.find("[[[") == 0 || c.text.find("{\"k\":[") == 0) {
        EXPECT_EQ(parsed.error().message(), kTooDeep);
      }
    }
  }
}

TEST(JSONErrorTest, AnEmptyViewIsNoText) {
  EXPECT_FALSE(ParseJSON(std::string_view()).ok());
  EXPECT_FALSE(ParseJSON("").ok());
}

TEST(JSONRepairTest, InvalidTextReadsAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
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
    std::string out = "prefix:";
    AppendJSONString(out, c.text);
    EXPECT_EQ(out, "prefix:" + c.want);
  }
}

// The literal for text, written a byte at a time.
std::string referenceLiteral(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    char buf[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Every byte that needs an escape at every place in and around a block of 16,
// in texts of every length up to three blocks: the scan over whole blocks must
// find the first such byte wherever it is, and leave none after it.
TEST(AppendJSONStringTest, EscapesAtEveryPositionOfABlock) {
  const std::string specials = std::string("\"\\\n\x1f\x00\x01", 6);
  // Bytes next to the specials' values that must stay as they are.
  const std::string plain = std::string("\x20\x21\x23\x5b\x5d\x7f\x80\xff", 8);
  for (size_t len = 0; len <= 48; len++) {
    for (size_t at = 0; at < len; at++) {
      for (char special : specials) {
        std::string text;
        for (size_t i = 0; i < len; i++) text.push_back(plain[i % plain.size()]);
        text[at] = special;
        // A second escape further on, so a run after the first one is scanned too.
        if (at + 5 < len) text[at + 5] = '\\';
        std::string out;
        AppendJSONString(out, text);
        ASSERT_EQ(out, referenceLiteral(text)) << "length " << len << ", escape at " << at;
        ASSERT_EQ(JSONStringSize(text), out.size()) << "length " << len << ", escape at " << at;
      }
    }
  }
}

// The literal is written into room made before its escapes are known: texts
// whose escapes outgrow that room, appended to strings with no room, just the
// text's room or a little more, must come out whole wherever the room ends.
TEST(AppendJSONStringTest, EscapesThatOutgrowTheRoomThereIsGetMore) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"shorter than a block, escapes only", std::string(15, '"')},
      {"short, escapes only", std::string(40, '"')},
      {"short, long escapes only", std::string(40, '\x01')},
      {"under the counted size, escapes at its end", std::string(3000, 'a') + std::string(900, '\n')},
      {"over it, escapes at its end", std::string(3 * kCountedJSONStringBytes, 'a') + std::string(5000, '\x02')},
      {"a tool's result", ""},
  };
  for (int i = 0; i < 400; i++) cases[5].text += "task " + std::to_string(i) + ": \"write\"\n";
  for (const auto& c : cases) {
    for (size_t spare : {size_t{0}, c.text.size() + 2, c.text.size() + 2 + 21, c.text.size() + 2 + 100}) {
      SCOPED_TRACE(std::string(c.name) + ", spare room " + std::to_string(spare));
      std::string out = "prefix:";
      out.reserve(out.size() + spare);
      AppendJSONString(out, c.text);
      ASSERT_EQ(out, "prefix:" + referenceLiteral(c.text));
    }
  }
}

TEST(AppendJSONStringTest, EveryASCIICharacterRoundTrips) {
  std::string all;
  for (int c = 0; c < 128; c++) all.push_back(static_cast<char>(c));
  // Long runs on both sides of each escape, as in a large tool result.
  std::string text = std::string(1000, 'a') + all + std::string(1000, 'b') + all;
  std::string out;
  AppendJSONString(out, text);
  auto parsed = ParseJSON(out);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->get<std::string>(), text);
}

// A large text is counted before it is escaped: the count must hold past the
// point where the block counters are summed (255 blocks) and for texts made of
// escapes only, and the literal must then take one allocation of just its size.
TEST(AppendJSONStringTest, ALargeTextIsEscapedIntoOneBlockOfItsSize) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", std::string(3 * kCountedJSONStringBytes, 'p')},
      {"every byte an escape", std::string(255 * 16 * 3 + 5, '"')},
      {"every byte a long escape", std::string(255 * 16 + 17, '\x01')},
      {"a tool's result", ""},
      {"each control character at every place", ""},
  };
  for (int i = 0; i < 20000; i++) cases[3].text += "task " + std::to_string(i) + ": \"write\"\n\t";
  for (int i = 0; i < 9000; i++) cases[4].text.push_back(static_cast<char>(i % 7 == 0 ? (i / 7) % 32 : 'a' + i % 26));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.text.size(), kCountedJSONStringBytes);
    std::string out;
    AppendJSONString(out, c.text);
    EXPECT_EQ(JSONStringSize(c.text), out.size());
    EXPECT_EQ(out.capacity(), out.size());
    auto back = ParseJSON(out);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->get<std::string>(), c.text);
  }
}

// The faster reader copies a string a block of 16 at a time and finds its end
// by the backslashes before each quote: every escape, every UTF-8 sequence and
// every run of backslashes at every place in and around a block must read as
// nlohmann reads it, and every fault there must come out as nlohmann's.
TEST(JSONFastPathTest, StringsReadAsNlohmannReadsThemAtEveryPlaceOfABlock) {
  const std::vector<std::string> pieces = {
      "\\\"", "\\\\", "\\/", "\\b\\f\\n\\r\\t", "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "\\u0000",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\\\\\\\\\\\"", "\\\\\\\\",
  };
  const std::vector<std::string> faults = {
      "\\x", "\\u12", "\\ud800", "\\ud800\\u0041", "\\udc00", "\x01", "\xFF", "\xC3", "\xED\xA0\x80",
  };
  auto check = [](const std::string& text, bool valid) {
    auto got = ParseJSON(text);
    json want = testing::ReferenceJSON(text);
    ASSERT_EQ(got.ok(), !want.is_discarded()) << text;
    if (valid) {
      ASSERT_TRUE(got.ok()) << text;
    }
    if (got.ok()) {
      ASSERT_EQ(withKinds(*got), withKinds(want)) << text;
    }
  };
  for (size_t before = 0; before <= 33; before++) {
    for (size_t after : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17)}) {
      for (const std::string& piece : pieces) {
        SCOPED_TRACE(piece + " after " + std::to_string(before) + " bytes");
        check("[\"" + std::string(before, 'a') + piece + std::string(after, 'z') + "\",\"x\\\"\"]", true);
        // Also the last thing in the text, with no block after it.
        check("\"" + std::string(before, 'a') + piece + "\"", true);
      }
      for (const std::string& fault : faults) {
        SCOPED_TRACE(fault + " after " + std::to_string(before) + " bytes");
        check("[\"" + std::string(before, 'a') + fault + std::string(after, 'z') + "\"]", false);
      }
    }
    // Texts that end inside the string, in an escape or just after it.
    for (const char* end : {"", "\\", "\\\"", "\\u00", "\\\\\\"}) {
      check("[\"" + std::string(before, 'a') + end, false);
    }
  }
}

}  // namespace
}  // namespace tev
