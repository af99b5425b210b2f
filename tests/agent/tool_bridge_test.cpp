#include "agent/tool_bridge.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace tev {
namespace {

TEST(ToolBridgeTest, ConvertsMCPToolsToFunctionTools) {
  struct Case {
    const char* name;
    InputSchema schema;
    std::string wantParameters;
  } cases[] = {
      {"required text and optional object",
       {"object", {{"a", {"string", "first", std::nullopt}}, {"b", {"object", "", std::nullopt}}}, {"a"}, false},
       R"({"properties":{"a":{"description":"first","type":"string"},)"
       R"("b":{"additionalProperties":true,"description":"","type":"object"}},"required":["a"],"type":"object"})"},
      {"no properties", {"object", {}, {}, false}, R"({"properties":{},"type":"object"})"},
      {"empty schema type", {"", {}, {}, false}, R"({"properties":{},"type":""})"},
      {"capitalised Object is not an object", {"object", {{"o", {"Object", "", std::nullopt}}}, {}, false},
       R"({"properties":{"o":{"description":"","type":"Object"}},"type":"object"})"},
      {"array keeps its items",
       {"object", {{"tags", {"array", "labels", json{{"type", "string"}, {"minLength", 1}}}}}, {}, false},
       R"({"properties":{"tags":{"description":"labels","items":{"minLength":1,"type":"string"},"type":"array"}},"type":"object"})"},
      {"array without items gets an open schema", {"object", {{"ids", {"array", "", std::nullopt}}}, {}, false},
       R"({"properties":{"ids":{"description":"","items":{},"type":"array"}},"type":"object"})"},
      {"items kept on any type", {"object", {{"s", {"string", "", json{{"type", "integer"}}}}}, {}, false},
       R"({"properties":{"s":{"description":"","items":{"type":"integer"},"type":"string"}},"type":"object"})"},
      {"schema additionalProperties never carried over", {"object", {}, {}, true}, R"({"properties":{},"type":"object"})"},
      {"required order kept", {"object", {}, {"z", "a"}, false}, R"({"properties":{},"required":["z","a"],"type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tools = ConvertMCPToolsToOpenAI({Tool{"srv.do_it", "Does it", c.schema}});
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].Type, "function");
    EXPECT_EQ(tools[0].Name, "srv.do_it");
    EXPECT_EQ(tools[0].Description, "Does it");
    EXPECT_FALSE(tools[0].Strict);
    EXPECT_EQ(WriteJSON(tools[0].Parameters), c.wantParameters);
  }
  EXPECT_TRUE(ConvertMCPToolsToOpenAI({}).empty());
  auto several = ConvertMCPToolsToOpenAI({Tool{"b", "", {}}, Tool{"a", "", {}}});
  ASSERT_EQ(several.size(), 2u);
  EXPECT_EQ(several[0].Name, "b");
  EXPECT_EQ(several[1].Name, "a");
}

// The tools array a request carries for two MCP tools, byte for byte.
TEST(ToolBridgeTest, ConvertedToolsEncodeAsTheServiceExpects) {
  Tool query{"graphql_query", "Run a query", {"object", {{"query", {"string", "GraphQL text", std::nullopt}}}, {"query"}, false}};
  Tool list{"fs.list", "", {"object", {}, {}, true}};
  EXPECT_EQ(EncodeFunctionTools(ConvertMCPToolsToOpenAI({query, list})),
            R"([{"type":"function","function":{"name":"graphql_query","description":"Run a query",)"
            R"("parameters":{"properties":{"query":{"description":"GraphQL text","type":"string"}},"required":["query"],"type":"object"}}},)"
            R"({"type":"function","function":{"name":"fs.list","parameters":{"properties":{},"type":"object"}}}])");
}

bool allNumbersAreDoubles(const json& v) {
  if (v.is_number()) return v.is_number_float();
  if (v.is_array() || v.is_object()) {
    for (const auto& item : v)
      if (!allNumbersAreDoubles(item)) return false;
  }
  return true;
}

TEST(ToolBridgeTest, ParsesToolCallArguments) {
  const std::string prefix = "failed to parse tool arguments: ";
  struct Case {
    std::string arguments;
    std::string wantTable;  // WriteJSON of the table when no error
    std::string wantErr;
  } cases[] = {
      {"{}", "{}", ""},
      {" \n{\"q\":\"x\"}\t ", R"({"q":"x"})", ""},
      {"null", "null", ""},
      {R"({"a":1,"a":2})", R"({"a":2})", ""},
      {R"({"n":3,"f":2.5,"o":{"k":[1,-2,{"z":0}]},"b":true,"s":null})",
       R"({"b":true,"f":2.5,"n":3,"o":{"k":[1,-2,{"z":0}]},"s":null})", ""},
      {R"({"big":9007199254740993})", R"({"big":9007199254740992})", ""},
      {"", "null", ""},  // some services' way of saying "no arguments"
      // Arguments a service sent as an object, as the reply decoder writes them.
      {R"({"a":"t","b":[1,{"x":null}]})", R"({"a":"t","b":[1,{"x":null}]})", ""},
      {" ", "", prefix + ParseJSON(" ").error().message()},
      {std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']'), "",
       prefix + "cannot decode array as an argument table"},
      {"{\"a\":" + std::string(kMaxJSONDepth, '['), "", prefix + "exceeds maximum nesting depth 1000"},
      {"{} x", "", prefix + ParseJSON("{} x").error().message()},
      {"{}{}", "", prefix + ParseJSON("{}{}").error().message()},
      {"{\"a\":", "", prefix + ParseJSON("{\"a\":").error().message()},
      {"[1]", "", prefix + "cannot decode array as an argument table"},
      {"3", "", prefix + "cannot decode number as an argument table"},
      {"\"text\"", "", prefix + "cannot decode string as an argument table"},
      {"true", "", prefix + "cannot decode bool as an argument table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto parsed = ParseToolCall(ChatToolCall{0, "call_9", "function", {"svc.tool", c.arguments}});
    if (c.wantErr.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->name, "svc.tool");
      EXPECT_EQ(WriteJSON(parsed->arguments), c.wantTable);
      EXPECT_TRUE(allNumbersAreDoubles(parsed->arguments));
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.wantErr);
    }
  }
}

}  // namespace
}  // namespace tev
