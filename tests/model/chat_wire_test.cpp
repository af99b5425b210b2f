/*
 * Checks the chat JSON in both directions: messages and tools encoded for a request, and reply
 * bodies decoded into choices, usage and errors. Encoded text is compared byte for byte, so member
 * order and left-out members count as much as values. Decoded replies are mostly checked by
 * encoding their messages again, which ties the two directions together: a change to the encoder
 * also shows up in the decoding cases. The transcript tests use the same encoder as their measure,
 * and add limits on how much memory the joined conversation takes and how often it moves.
 */
#include "model/chat_wire.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "base/json.h"

namespace tev {
namespace {

// A large message joins a conversation in one block of about its size: its
// text's many escapes, and the bytes after its text, once outgrew the reserve
// made for the text alone, and the whole conversation was copied into a block
// twice the size.
TEST(ChatTranscriptTest, ALargeMessageJoinsInOneBlockOfItsSize) {
  std::string content;
  while (content.size() < 300 * 1024) content += "row " + std::to_string(content.size()) + ": \"quoted\"\n\t\x01";
  // The large text sits in the content in one case and in a call's arguments in the other, where
  // the closing of the call, the list and the message still follows it.
  struct Case {
    const char* name;
    ChatMessage m;
  } cases[] = {
      {"a tool's result", {"tool", content, "", "", std::nullopt, {}, "call_1"}},
      {"a call with large arguments",
       {"assistant", "", "", "", std::nullopt, {{0, "call_2", "function", {"q", content}}}, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A small message goes in first, already encoded, so the large one has to extend a block in
    // use and bring its own comma.
    const std::string start = EncodeChatMessage({"system", "You are Ada.", "", "", std::nullopt, {}, ""});
    ChatTranscript t;
    t.AddEncoded(start);
    t.Add(c.m);
    EXPECT_EQ(t.Text(), start + "," + EncodeChatMessage(c.m));
    // The slack is a fixed 1024 bytes, not a share of the size. With well over 300 KiB of text, a
    // block that had doubled would miss it by far.
    EXPECT_LE(t.Text().capacity(), t.Text().size() + 1024);
  }
}

// Small messages, one after another, grow the conversation's block by steps:
// giving each just its room would copy the whole conversation at every message.
TEST(ChatTranscriptTest, SmallMessagesGrowTheBlockGeometrically) {
  // The second start, after 512 KiB, covers the switch from a large message to small ones: a block
  // fitted closely to the large message is nearly full, and the small ones that follow must still
  // grow it by a share of its size.
  for (size_t first : {size_t(0), size_t(512 * 1024)}) {
    SCOPED_TRACE("after a message of " + std::to_string(first) + " bytes");
    ChatTranscript t;
    std::string want;
    if (first > 0) {
      ChatMessage large{"tool", std::string(first, 'x'), "", "", std::nullopt, {}, "call_0"};
      t.Add(large);
      want = EncodeChatMessage(large);
    }
    // A changed capacity stands for a new block, and so for one copy of everything joined so far.
    // The large message is added before counting starts.
    size_t grown = 0;
    for (int i = 0; i < 2000; i++) {
      ChatMessage m{"user", "message " + std::to_string(i), "", "", std::nullopt, {}, ""};
      size_t before = t.Text().capacity();
      t.Add(m);
      if (t.Text().capacity() != before) grown++;
      // The comma goes before every message but the first, so the joined text has neither a
      // leading nor a trailing one.
      want += (want.empty() ? "" : ",") + EncodeChatMessage(m);
    }
    EXPECT_EQ(t.Text(), want);
    // The 2000 messages come to roughly 80 KB. Growing by half from a few bytes takes a little
    // over twenty steps, so 40 leaves room for different growth factors but not for growth at each
    // message.
    EXPECT_LE(grown, 40u) << "the block was copied at most every message";
  }
}

// The cases fix what is left out and what stays. Empty content, a call's empty id and null
// parameters are written; an empty refusal, name, description or tool call id is not, nor is
// strict when false. A tool call's index appears only if set, so an absent index and index 0 stay
// distinct.
TEST(ChatWireTest, EncodesMessagesAndToolsInMemberOrder) {
  struct Case {
    const char* name;
    // The text is encoded while the table is built, before the loop sets its trace.
    std::string got;
    std::string want;
  } cases[] = {
      {"empty content is still written", EncodeChatMessage({"user", "", "", "", std::nullopt, {}, ""}),
       R"({"role":"user","content":""})"},
      {"every member",
       EncodeChatMessage({"assistant", "c", "r", "n", ChatFunctionCall{"f", "{}"},
                          {ChatToolCall{3, "id1", "function", {"g", "{\"a\":1}"}}}, "t1"}),
       R"({"role":"assistant","content":"c","refusal":"r","name":"n","function_call":{"name":"f","arguments":"{}"},)"
       R"("tool_calls":[{"index":3,"id":"id1","type":"function","function":{"name":"g","arguments":"{\"a\":1}"}}],)"
       R"("tool_call_id":"t1"})"},
      {"tool call function always written",
       EncodeChatMessage({"assistant", "", "", "", ChatFunctionCall{}, {ChatToolCall{std::nullopt, "", "function", {}}}, ""}),
       R"({"role":"assistant","content":"","function_call":{},"tool_calls":[{"id":"","type":"function","function":{}}]})"},
      {"control characters escaped", EncodeChatMessage({"tool", "a\tb\x01", "", "", std::nullopt, {}, "x"}),
       R"({"role":"tool","content":"a\tb\u0001","tool_call_id":"x"})"},
      {"strict only when set",
       EncodeFunctionTools({{"function", "n", "d", true, json{{"type", "object"}}}}),
       R"([{"type":"function","function":{"name":"n","description":"d","strict":true,"parameters":{"type":"object"}}}])"},
      {"null parameters still written", EncodeFunctionTools({{"function", "n", "", false, json()}}),
       R"([{"type":"function","function":{"name":"n","parameters":null}}])"},
      {"no tools, no array", EncodeFunctionTools({}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// A reply as the chat client reads it: each choice's message as the next request
// would carry it and its finish reason, then the usage; or the error.
std::string describe(std::string_view body) {
  // A body that can't be decoded yields only its error, with no choices read before the fault.
  auto reply = DecodeChatReply(body);
  if (!reply) return "error: " + reply.error().message();
  std::string out;
  for (const ChatChoice& c : reply->Choices)
    out += EncodeChatMessage(c.Message) + " finish_reason=" + c.FinishReason + "\n";
  // The order is prompt, completion, total, so the usual reply ends in 900/20/920. Counts that
  // were not given print as 0.
  out += "usage=" + std::to_string(reply->Usage.PromptTokens) + "/" + std::to_string(reply->Usage.CompletionTokens) +
         "/" + std::to_string(reply->Usage.TotalTokens);
  // An error object inside a well-formed reply is not a decoding failure: the choices and usage
  // are kept and the error comes after them. Absent parts print as nothing, so a bare "bad
  // gateway" ends in two bars.
  if (const auto& e = reply->Failure) out += " error=" + e->Message + "|" + e->Code + "|" + e->Type;
  return out;
}

TEST(ChatWireTest, DecodesEveryShapeOfReply) {
  // The arguments are JSON inside a JSON string, with braces and escaped quotes that must not be
  // taken for structure. The members are already in the encoder's order, so the same text serves
  // as input and as expected output.
  const std::string call =
      R"({"id":"call_1","type":"function","function":{"name":"query","arguments":"{\"q\":\"{ tasks }\"}"}})";
  // The content is null, as is usual beside tool calls, and comes back as an empty string.
  const std::string usual = R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4",)"
                            R"("choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)" +
                            call + R"(]},"finish_reason":"tool_calls"}],)"
                            R"("usage":{"prompt_tokens":900,"completion_tokens":20,"total_tokens":920}})";
  auto withChoice = [](const std::string& choice) { return R"({"choices":[)" + choice + "]}"; };
  auto withMessage = [&](const std::string& message) { return withChoice(R"({"message":)" + message + "}"); };
  // What describe prints after a lone message when the reply gives neither a finish reason nor
  // usage.
  const std::string none = " finish_reason=\nusage=0/0/0";
  // Left without its closing brace, so that a case can either close it or append further members
  // first.
  const std::string empty = R"({"role":"","content":"")";
  const std::string large(20 * 1024, 'a');
  // The expected wording comes from the general parser, so malformed bodies must report the same
  // error through both. The body has to be one that ParseJSON refuses, because the error is read
  // unchecked.
  auto parseError = [](const std::string& body) { return "error: " + ParseJSON(body).error().message(); };
  // Null leaves a member at its default, and a null choice or tool call still takes its place in
  // the list. A key given twice counts by its last value, which replaces the earlier one whole: a
  // message with only a role, then one with only content, ends with an empty role. A final null
  // likewise clears earlier content.
  struct Case {
    const char* name;
    // The outer object counts as one level of nesting. With the limit at 1000, 999 brackets inside
    // it just fit and 1000 make 1001, which fails even in a member that is otherwise ignored.
    // Counts may be written as floats if they are whole: 1e3 is 1000, but 1.5 is refused, as is
    // 9223372036854775808, one past the largest int64.
    std::string body;
    // Type errors name the path without list positions, as in choices.message.content. Arguments
    // sent as an object become compact text with sorted keys, so b then a comes out as a then b.
    // Reasoning keeps its JSON kind, and 9007199254740993 must survive exactly, though a double
    // can't hold it. An empty reasoning text is sent back, while a null one is dropped. Bytes that
    // aren't valid UTF-8, and lone surrogates, become U+FFFD.
    std::string want;
  } cases[] = {
      {"usual tool call reply", usual,
       R"({"role":"assistant","content":"","tool_calls":[)" + call + "]} finish_reason=tool_calls\nusage=900/20/920"},
      {"text reply with refusal, name and tool_call_id",
       withMessage(R"({"role":"assistant","content":"done \u00e9\n","refusal":"r","name":"n","tool_call_id":"t"})"),
       "{\"role\":\"assistant\",\"content\":\"done \xC3\xA9\\n\",\"refusal\":\"r\",\"name\":\"n\",\"tool_call_id\":\"t\"}" +
           none},
      {"legacy function_call", withMessage(R"({"role":"assistant","function_call":{"name":"f","arguments":"{}"}})"),
       R"({"role":"assistant","content":"","function_call":{"name":"f","arguments":"{}"}})" + none},
      {"nulls leave fields as they are",
       withMessage(R"({"role":null,"content":null,"function_call":null,"tool_calls":null})"), empty + "}" + none},
      {"null choice and null tool call", R"({"choices":[null,{"message":{"tool_calls":[null,{"id":"x"}]}}]})",
       empty + "} finish_reason=\n" + empty +
           R"(,"tool_calls":[{"id":"","type":"","function":{}},{"id":"x","type":"","function":{}}]})" + none},
      {"tool call without type keeps none", withMessage(R"({"tool_calls":[{"id":"x","function":{"name":"f"}}]})"),
       empty + R"(,"tool_calls":[{"id":"x","type":"","function":{"name":"f"}}]})" + none},
      {"tool call index", withMessage(R"({"tool_calls":[{"index":3,"id":"x"},{"index":-0,"id":"y"}]})"),
       empty + R"(,"tool_calls":[{"index":3,"id":"x","type":"","function":{}},{"index":0,"id":"y","type":"","function":{}}]})" +
           none},
      {"unknown members of any kind are ignored",
       R"({"x":[1,{"y":null}],"choices":[{"logprobs":{"content":[]},"message":{"audio":{},"content":"a"}}],"system_fingerprint":"fp"})",
       R"({"role":"","content":"a"})" + none},
      {"no choices", R"({"choices":[]})", "usage=0/0/0"},
      {"choices null", R"({"choices":null,"usage":null})", "usage=0/0/0"},
      {"top level not an object", "[]", "error: json: cannot unmarshal array into response of type object"},
      {"top level null", "null", "usage=0/0/0"},
      {"choices of another kind", R"({"choices":{}})",
       "error: json: cannot unmarshal object into field choices of type array"},
      {"choice of another kind", R"({"choices":[1]})",
       "error: json: cannot unmarshal number into field choices of type object"},
      {"message of another kind", withMessage("\"hi\""),
       "error: json: cannot unmarshal string into field choices.message of type object"},
      {"content of another kind", withMessage(R"({"content":5})"),
       "error: json: cannot unmarshal number into field choices.message.content of type string"},
      {"tool_calls of another kind", withMessage(R"({"tool_calls":{}})"),
       "error: json: cannot unmarshal object into field choices.message.tool_calls of type array"},
      {"tool call of another kind", withMessage(R"({"tool_calls":[true]})"),
       "error: json: cannot unmarshal bool into field choices.message.tool_calls of type object"},
      {"function of another kind", withMessage(R"({"tool_calls":[{"function":[]}]})"),
       "error: json: cannot unmarshal array into field choices.message.tool_calls.function of type object"},
      {"arguments as an object", withMessage(R"({"tool_calls":[{"function":{"name":"f","arguments":{"b":2,"a":1}}}]})"),
       empty + R"(,"tool_calls":[{"id":"","type":"","function":{"name":"f","arguments":"{\"a\":1,\"b\":2}"}}]})" + none},
      {"arguments of another kind", withMessage(R"({"function_call":{"arguments":7}})"),
       "error: json: cannot unmarshal number into field choices.message.function_call.arguments of type string"},
      {"finish_reason of another kind", withChoice(R"({"finish_reason":0})"),
       "error: json: cannot unmarshal number into field choices.finish_reason of type string"},
      {"usage counts as floats", R"({"choices":[],"usage":{"prompt_tokens":9.0,"total_tokens":1e3}})", "usage=9/0/1000"},
      {"usage count past int64", R"({"choices":[],"usage":{"total_tokens":9223372036854775808}})",
       "error: json: cannot unmarshal number into field usage.total_tokens of type int64"},
      {"usage count not integral", R"({"choices":[],"usage":{"total_tokens":1.5}})",
       "error: json: cannot unmarshal number into field usage.total_tokens of type int64"},
      {"usage of another kind", R"({"choices":[],"usage":[]})",
       "error: json: cannot unmarshal array into field usage of type object"},
      {"index as a float", withMessage(R"({"tool_calls":[{"index":1.0}]})"),
       empty + R"(,"tool_calls":[{"index":1,"id":"","type":"","function":{}}]})" + none},
      {"the last of a key given twice counts", withMessage(R"({"content":"first","content":"last"})"),
       R"({"role":"","content":"last"})" + none},
      {"a null given last counts", withMessage(R"({"content":"first","content":null})"), empty + "}" + none},
      {"a message given twice", withChoice(R"({"message":{"role":"a"},"message":{"content":"c"}})"),
       R"({"role":"","content":"c"})" + none},
      {"choices given twice", R"({"choices":[{}],"choices":[]})", "usage=0/0/0"},
      {"invalid UTF-8 is repaired", withMessage("{\"content\":\"a\xFFz\"}"),
       "{\"role\":\"\",\"content\":\"a\xEF\xBF\xBDz\"}" + none},
      {"escaped lone surrogate is repaired", withMessage(R"({"content":"\ud800"})"),
       "{\"role\":\"\",\"content\":\"\xEF\xBF\xBD\"}" + none},
      {"nesting past the limit in an unknown member",
       R"({"choices":[],"x":)" + std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']') + "}",
       "error: exceeds maximum nesting depth 1000"},
      {"nesting at the limit in an unknown member",
       R"({"choices":[],"x":)" + std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']') + "}",
       "usage=0/0/0"},
      {"trailing text", usual + " x", parseError(usual + " x")},
      {"truncated", usual.substr(0, usual.size() - 2), parseError(usual.substr(0, usual.size() - 2))},
      {"empty", "", parseError("")},
      {"reasoning sent back as it came, after the refusal",
       withMessage(R"({"role":"assistant","content":null,"reasoning_content":"Think \u00e9","refusal":"r",)"
                   R"("tool_calls":[{"id":"x"}]})"),
       "{\"role\":\"assistant\",\"content\":\"\",\"refusal\":\"r\",\"reasoning_content\":\"Think \xC3\xA9\","
       "\"tool_calls\":[{\"id\":\"x\",\"type\":\"\",\"function\":{}}]}" +
           none},
      {"reasoning of any kind kept as its value", withMessage(R"({"reasoning":{"b":[1.5,"s"],"a":9007199254740993}})"),
       empty + R"(,"reasoning":{"a":9007199254740993,"b":[1.5,"s"]}})" + none},
      {"both reasoning members", withMessage(R"({"reasoning":"r","reasoning_content":""})"),
       empty + R"(,"reasoning_content":"","reasoning":"r"})" + none},
      {"null reasoning is none", withMessage(R"({"reasoning_content":null,"reasoning":null})"), empty + "}" + none},
      {"error object in place of choices",
       R"({"error":{"message":"Upstream overloaded","code":503,"type":"upstream_error","param":null}})",
       "usage=0/0/0 error=Upstream overloaded|503|upstream_error"},
      {"error as a bare text", R"({"error":"bad gateway"})", "usage=0/0/0 error=bad gateway||"},
      {"error without a message is its own", R"({"error":{"code":"server_error"}})",
       R"(usage=0/0/0 error={"code":"server_error"}|server_error|)"},
      {"error message of another kind", R"({"error":{"message":["a",1],"code":null}})",
       R"(usage=0/0/0 error=["a",1]||)"},
      {"error beside choices", R"({"choices":[{"message":{"content":"a"}}],"error":{"message":"m"}})",
       R"({"role":"","content":"a"})" + none + " error=m||"},
      {"error null", R"({"choices":[],"error":null})", "usage=0/0/0"},
      {"a large reply", withMessage(R"({"content":")" + large + "\"}"), R"({"role":"","content":")" + large + "\"}" + none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(c.body), c.want);
  }
}

// The retry decision reads the error's code and type only, never its words.
TEST(ChatWireTest, ServiceErrorsTransientByCodeOrType) {
  // Codes are compared as text; the decoder turns a numeric 503 into "503" first. A 5xx code must
  // be exactly three digits starting with 5, so 500 and 599 count but 50, 5000 and "5xx" don't. Of
  // the 4xx codes tried, 429 alone counts.
  struct Case {
    const char* name;
    // Filled in the order message, code, type. The rate limit case has a type that means nothing
    // here, so its code alone must be enough.
    ServiceError e;
    bool transient;
  } cases[] = {
      {"server_error type", {"boom", "", "server_error"}, true},
      {"rate_limit_exceeded code", {"slow down", "rate_limit_exceeded", "requests"}, true},
      {"code 429", {"x", "429", ""}, true},
      {"code 500", {"x", "500", ""}, true},
      {"code 599", {"x", "599", ""}, true},
      {"code 400", {"x", "400", "invalid_request_error"}, false},
      {"code 408 is not named", {"x", "408", ""}, false},
      {"code 600", {"x", "600", ""}, false},
      {"code 5000", {"x", "5000", ""}, false},
      {"code 50", {"x", "50", ""}, false},
      {"code 5xx spelled", {"x", "5xx", ""}, false},
      {"words in the message do not count", {"server_error: rate limit, 503, timeout", "", "invalid_request_error"},
       false},
      {"nothing said", {"x", "", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTransientServiceError(c.e), c.transient);
  }
}

// The code given in the first check does not show up in the text.
TEST(ChatWireTest, ServiceErrorTextQuotesTheMessageCut) {
  EXPECT_EQ(ServiceErrorText({"Upstream overloaded", "503", ""}).message(), "model service error: Upstream overloaded");
  // Ten bytes over the limit, so the message has to be cut. The expected text uses CutText itself
  // and so follows its way of cutting, whatever the limit is set to.
  const std::string large(kMaxQuotedBytes + 10, 'm');
  EXPECT_EQ(ServiceErrorText({large, "", ""}).message(), "model service error: " + CutText(large, kMaxQuotedBytes));
}

}  // namespace
}  // namespace tev
