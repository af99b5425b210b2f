/*
 * Checks the two translations between a tool server's listing and the chat model: listed tools
 * into function tools, and a model's tool call into a name and an argument table. Conversion
 * starts either from schemas built in C++ or from a JSON listing sent through ParseJSON and
 * Decode, which is how the full form gets the schema as it was listed. Results are compared as
 * written JSON text, with object keys in alphabetical order, so a missing, changed or additional
 * key fails a case. The argument cases pin the accepted tables as well as the wording of the
 * errors.
 */
#include "agent/tool_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "test_util.h"

namespace tev {
namespace {

// No form is passed, and the expected texts have the reduced shape: a property keeps its type,
// description and items, and gets an empty description where it had none. A type of exactly
// "object" also gains additionalProperties true, while "Object" passes through as an ordinary
// string. An array without items gets an empty items schema, because the model still has to be
// told that the key exists.
TEST(ToolBridgeTest, ConvertsMCPToolsToFunctionTools) {
  struct Case {
    const char* name;
    // Filled in the order type, properties, required, additionalProperties. An empty type comes
    // out as "object", and an empty required list leaves the key out altogether.
    InputSchema schema;
    std::string wantParameters;
  } cases[] = {
      {"required text and optional object",
       {"object", {{"a", {"string", "first", std::nullopt}}, {"b", {"object", "", std::nullopt}}}, {"a"}, false},
       R"({"properties":{"a":{"description":"first","type":"string"},)"
       R"("b":{"additionalProperties":true,"description":"","type":"object"}},"required":["a"],"type":"object"})"},
      {"no properties", {"object", {}, {}, false}, R"({"properties":{},"type":"object"})"},
      {"empty schema type", {"", {}, {}, false}, R"({"properties":{},"type":"object"})"},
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
    // The dot in the name passes through here; making names fit the model is the separate job of
    // ModelToolNames.
    auto tools = ConvertMCPToolsToOpenAI({Tool{"srv.do_it", "Does it", c.schema}});
    // An ASSERT, because the lines below index tools[0] and would read past the end of an empty
    // result.
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].Type, "function");
    EXPECT_EQ(tools[0].Name, "srv.do_it");
    EXPECT_EQ(tools[0].Description, "Does it");
    EXPECT_FALSE(tools[0].Strict);
    EXPECT_EQ(WriteJSON(tools[0].Parameters), c.wantParameters);
  }
  // No tools give an empty list, and several keep their listed order: b stays ahead of a, so a
  // caller can match results to inputs by index.
  EXPECT_TRUE(ConvertMCPToolsToOpenAI({}).empty());
  auto several = ConvertMCPToolsToOpenAI({Tool{"b", "", {}}, Tool{"a", "", {}}});
  ASSERT_EQ(several.size(), 2u);
  EXPECT_EQ(several[0].Name, "b");
  EXPECT_EQ(several[1].Name, "a");
}

// The tools array a request carries for two MCP tools, byte for byte.
TEST(ToolBridgeTest, ConvertedToolsEncodeAsTheServiceExpects) {
  // Together the two tools cover what the encoder writes and what it leaves out. The first has a
  // description and a required key; the second has an empty description, which is omitted from the
  // request instead of being sent as "". Strict, false on converted tools, does not appear either.
  // The outer keys have a fixed order, name then description then parameters, unlike the sorted
  // keys inside parameters.
  Tool query{"graphql_query", "Run a query", {"object", {{"query", {"string", "GraphQL text", std::nullopt}}}, {"query"}, false}};
  Tool list{"fs.list", "", {"object", {}, {}, true}};
  EXPECT_EQ(EncodeFunctionTools(ConvertMCPToolsToOpenAI({query, list})),
            R"([{"type":"function","function":{"name":"graphql_query","description":"Run a query",)"
            R"("parameters":{"properties":{"query":{"description":"GraphQL text","type":"string"}},"required":["query"],"type":"object"}}},)"
            R"({"type":"function","function":{"name":"fs.list","parameters":{"properties":{},"type":"object"}}}])");
}

// One tool decoded from its listing, as the router hands it over.
Tool listedTool(const std::string& name, const std::string& inputSchema) {
  // Writing the name through WriteJSON quotes and escapes it, while inputSchema is spliced in as
  // it stands and so has to be valid JSON itself. An empty inputSchema leaves the key out, which
  // is how the "no schema listed" case is made.
  std::string text = R"({"tools":[{"name":)" + WriteJSON(json(name));
  if (!inputSchema.empty()) text += R"(,"inputSchema":)" + inputSchema;
  text += "}]}";
  auto parsed = ParseJSON(text);
  EXPECT_TRUE(parsed) << parsed.error().message();
  ListToolsResult listed;
  Status st = Decode(std::move(*parsed), listed);
  EXPECT_TRUE(st.ok()) << st.error().message();
  // An empty listing yields a default Tool, so the caller's comparison fails with a readable
  // difference instead of indexing past the end.
  return listed.Tools.empty() ? Tool{} : listed.Tools[0];
}

// Gives the written parameters of one tool, or a text such as "(0 tools)" when the conversion did
// not return exactly one. That text is not JSON, so it cannot equal an expected schema and the
// comparison reports the wrong count.
std::string parametersOf(const Tool& tool, ToolSchemaForm form) {
  auto tools = ConvertMCPToolsToOpenAI({tool}, form);
  return tools.size() == 1 ? WriteJSON(tools[0].Parameters) : "(" + std::to_string(tools.size()) + " tools)";
}

// Each schema as listed, through both forms, to the parameters the model is given.
TEST(ToolBridgeTest, SchemaFormsReachTheModel) {
  // One listed schema with its two expected outcomes. The reduced form rebuilds the schema from a
  // few known keys: the list ["string","null"] becomes "string", ["null"] leaves type out, and
  // enum, default, anyOf and $ref are lost. The full form keeps the properties as listed, without
  // adding empty descriptions, but still drops $schema, supplies missing or null properties as {}
  // and makes the root type "object". The two differ on a root of type "string": reduced keeps
  // "string", full replaces it.
  struct Case {
    const char* name;
    const char* inputSchema;  // "": none listed
    const char* reduced;
    const char* full;
  } cases[] = {
      {"a type list",
       R"({"type":"object","properties":{"a":{"type":["string","null"],"description":"d"}},"required":["a"]})",
       R"({"properties":{"a":{"description":"d","type":"string"}},"required":["a"],"type":"object"})",
       R"({"properties":{"a":{"description":"d","type":["string","null"]}},"required":["a"],"type":"object"})"},
      {"a null-only type list", R"({"type":"object","properties":{"n":{"type":["null"]}}})",
       R"({"properties":{"n":{"description":""}},"type":"object"})",
       R"({"properties":{"n":{"type":["null"]}},"type":"object"})"},
      {"no type: anyOf and $ref",
       R"({"type":"object","$defs":{"P":{"type":"string","enum":["x"]}},"properties":{
           "u":{"anyOf":[{"type":"string"},{"type":"integer"}]},"r":{"$ref":"#/$defs/P","description":"ref"}}})",
       R"({"properties":{"r":{"description":"ref"},"u":{"description":""}},"type":"object"})",
       R"({"$defs":{"P":{"enum":["x"],"type":"string"}},"properties":{"r":{"$ref":"#/$defs/P","description":"ref"},)"
       R"("u":{"anyOf":[{"type":"string"},{"type":"integer"}]}},"type":"object"})"},
      {"true and false as property schemas", R"({"type":"object","properties":{"y":true,"n":false}})",
       R"({"properties":{"n":{"description":""},"y":{"description":""}},"type":"object"})",
       R"({"properties":{"n":false,"y":true},"type":"object"})"},
      {"nested objects",
       R"({"type":"object","properties":{"o":{"type":"object","properties":{"n":{"type":"number","minimum":0}},"required":["n"]}}})",
       R"({"properties":{"o":{"additionalProperties":true,"description":"","type":"object"}},"type":"object"})",
       R"({"properties":{"o":{"properties":{"n":{"minimum":0,"type":"number"}},"required":["n"],"type":"object"}},"type":"object"})"},
      {"an array of objects",
       R"({"type":"object","properties":{"l":{"type":"array","items":{"type":"object","properties":{"k":{"type":"string"}}}}}})",
       R"({"properties":{"l":{"description":"","items":{"properties":{"k":{"type":"string"}},"type":"object"},"type":"array"}},"type":"object"})",
       R"({"properties":{"l":{"items":{"properties":{"k":{"type":"string"}},"type":"object"},"type":"array"}},"type":"object"})"},
      {"enums and defaults",
       R"({"type":"object","properties":{"mode":{"type":"string","enum":["fast","slow"],"default":"fast"}}})",
       R"({"properties":{"mode":{"description":"","type":"string"}},"type":"object"})",
       R"({"properties":{"mode":{"default":"fast","enum":["fast","slow"],"type":"string"}},"type":"object"})"},
      {"$schema dropped, additionalProperties kept only whole",
       R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","properties":{},"additionalProperties":false})",
       R"({"properties":{},"type":"object"})", R"({"additionalProperties":false,"properties":{},"type":"object"})"},
      {"missing properties", R"({"type":"object"})", R"({"properties":{},"type":"object"})",
       R"({"properties":{},"type":"object"})"},
      {"null properties", R"({"type":"object","properties":null})", R"({"properties":{},"type":"object"})",
       R"({"properties":{},"type":"object"})"},
      {"no schema listed", "", R"({"properties":{},"type":"object"})", R"({"properties":{},"type":"object"})"},
      {"no root type", R"({"properties":{"p":{"type":"string"}}})",
       R"({"properties":{"p":{"description":"","type":"string"}},"type":"object"})",
       R"({"properties":{"p":{"type":"string"}},"type":"object"})"},
      {"a root type list", R"({"type":["object","null"],"properties":{}})", R"({"properties":{},"type":"object"})",
       R"({"properties":{},"type":"object"})"},
      {"a root that is not an object schema", R"({"type":"string","minLength":1})",
       R"({"properties":{},"type":"string"})", R"({"minLength":1,"properties":{},"type":"object"})"},
      {"true as the root", "true", R"({"properties":{},"type":"object"})", R"({"properties":{},"type":"object"})"},
  };
  // Declared outside the loop, so the count after it covers every case: none of these small
  // schemas may cause a warning in either form.
  testing::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tool tool = listedTool("srv.t", c.inputSchema);
    EXPECT_EQ(parametersOf(tool, ToolSchemaForm::kReduced), c.reduced);
    EXPECT_EQ(parametersOf(tool, ToolSchemaForm::kFull), c.full);
  }
  EXPECT_EQ(log.Count("Warning"), 0u);
}

// The full form's bound is on the encoded parameters: at it the schema goes
// whole, one byte over it reduced, with one line naming the tool and the size.
TEST(ToolBridgeTest, FullSchemaOverTheBoundIsSentReduced) {
  // The full form's encoding with an empty default, 67 bytes long. It measures the fixed part
  // around the padding, so it has to match what the converter writes byte for byte.
  const std::string empty = R"({"properties":{"p":{"default":"","type":"string"}},"type":"object"})";
  // Lists a schema whose encoded parameters take exactly the given number of bytes: for 65536, the
  // default is 65469 x's, since 65536 - 67 = 65469. The listed text also carries $schema, so it is
  // longer than that. That the schema at the bound still goes whole shows that the size is taken
  // after $schema is dropped.
  auto schemaOf = [&](size_t bytes) {
    return R"({"$schema":"x","type":"object","properties":{"p":{"type":"string","default":")" +
           std::string(bytes - empty.size(), 'x') + R"("}}})";
  };
  // The reduced form drops the default, and with it the padding, so one expected text serves all
  // three sizes.
  const std::string reduced = R"({"properties":{"p":{"description":"","type":"string"}},"type":"object"})";
  struct Case {
    size_t bytes;
    bool whole;
  } cases[] = {{kMaxToolSchemaBytes - 1, true}, {kMaxToolSchemaBytes, true}, {kMaxToolSchemaBytes + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A new capture for each size, because the whole list of captured lines is compared below.
    testing::LogCapture log;
    Tool big = listedTool("srv.big", schemaOf(c.bytes));
    // A small tool travels with the big one: its enum, which the reduced form would lose, has to
    // survive. The bound therefore applies per tool and not to the list.
    Tool small = listedTool("srv.small", R"({"type":"object","properties":{"q":{"enum":[1]}}})");
    auto tools = ConvertMCPToolsToOpenAI({small, big}, ToolSchemaForm::kFull);
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(WriteJSON(tools[0].Parameters), R"({"properties":{"q":{"enum":[1]}},"type":"object"})");
    const std::string got = WriteJSON(tools[1].Parameters);
    if (c.whole) {
      // Confirms the padding arithmetic too. If the encoding gained a byte, the sizes around the
      // bound would no longer test the bound.
      EXPECT_EQ(got.size(), c.bytes);
      EXPECT_EQ(got.find("$schema"), std::string::npos);
      EXPECT_EQ(log.Count("Warning"), 0u);
    } else {
      EXPECT_EQ(got, reduced);
      // Comparing the full vector asserts that this is the one line logged, here with a size of
      // 65537.
      EXPECT_EQ(log.Lines(), std::vector<std::string>{"Warning: Schema of tool 'srv.big' is " +
                                                      std::to_string(c.bytes) + " bytes, over 65536; sending it reduced"});
    }
    // The reduced form has no bound and says nothing.
    log.Clear();
    EXPECT_EQ(parametersOf(big, ToolSchemaForm::kReduced), reduced);
    EXPECT_EQ(log.Count("Warning"), 0u);
  }
}

TEST(ToolBridgeTest, ParsesToolCallArguments) {
  const std::string prefix = "failed to parse tool arguments: ";
  // An empty wantErr marks a case that must parse. Where the expected error is built from
  // ParseJSON, the parser chooses its own wording and only the prefix is fixed here. The depth
  // cases sit on either side of the limit: 1000 nested arrays are still parsed and then refused
  // for being an array, while the same brackets inside an object reach level 1001 and fail in the
  // parser.
  struct Case {
    std::string arguments;
    // Empty arguments and the text null both give a null table, not {}. For a repeated key the
    // last value wins. The integer 9007199254740993 is 2^53 + 1, which a double cannot hold, so a
    // detour through double would show as a changed last digit.
    std::string wantTable;  // WriteJSON of the table when no error
    std::string wantErr;
  } cases[] = {
      {"{}", "{}", ""},
      {" \n{\"q\":\"x\"}\t ", R"({"q":"x"})", ""},
      {"null", "null", ""},
      {R"({"a":1,"a":2})", R"({"a":2})", ""},
      {R"({"n":3,"f":2.5,"o":{"k":[1,-2,{"z":0}]},"b":true,"s":null})",
       R"({"b":true,"f":2.5,"n":3,"o":{"k":[1,-2,{"z":0}]},"s":null})", ""},
      // Integers reach the tool as written up to 64 bits; one beyond is read as a double (2^64 here).
      {R"({"big":9007199254740993})", R"({"big":9007199254740993})", ""},
      {R"({"n":[-9007199254740993,-9223372036854775808,18446744073709551615]})",
       R"({"n":[-9007199254740993,-9223372036854775808,18446744073709551615]})", ""},
      {R"({"past64":18446744073709551617,"f":1.0,"e":1e2})", R"({"e":100,"f":1,"past64":18446744073709551616})", ""},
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
    // The name must come back with its dot, exactly as it was sent in the call.
    auto parsed = ParseToolCall(ChatToolCall{0, "call_9", "function", {"svc.tool", c.arguments}});
    if (c.wantErr.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->name, "svc.tool");
      EXPECT_EQ(WriteJSON(parsed->arguments), c.wantTable);
    } else {
      // ASSERT guards the next line, which reads the error and needs the parse to have failed.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.wantErr);
    }
  }
}

}  // namespace
}  // namespace tev
