/*
 * Pins the exact JSON written for MCP messages and how incoming ones are read, down to the wording
 * of decoding errors. Encodings are compared as whole strings, so member order and number format
 * count as well as values. The decoding tests pass tables to runDecodeCases, which takes each case
 * through Decode twice, once by way of DecodeText and once from a moved value, and then compares
 * the error or runs the case's check on a fresh record. Ids and stream notifications have tables
 * of their own, run through ProbeID and ParseStreamNotification, which work on the raw text of a
 * message.
 */
#include "mcp/jsonrpc.h"
#include "mcp/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace tev {
namespace {

// A syntax error comes back as a status before any decoding, so out is then untouched. The type of
// out selects the Decode overload.
template <typename T>
Status DecodeText(std::string_view text, T& out) {
  auto parsed = ParseJSON(text);
  if (!parsed) return parsed.error();
  // Passes the parsed value as an lvalue, which leaves it intact. This is the counterpart to the
  // moving call in runDecodeCases.
  return Decode(*parsed, out);
}

TEST(MCPTypesTest, Encodings) {
  // Params are text that is already encoded and go into the request as they stand. With nullopt
  // the member is left out altogether, not written as null.
  auto request = [](int64_t id, const char* method, std::optional<std::string> params) {
    JSONRPCRequest r;
    // An id of 0 means no id: the notification case passes 0 and expects a message without that
    // member.
    r.ID = id;
    r.Method = method;
    r.Params = std::move(params);
    return Encode(r);
  };
  // A null value and an empty object both leave "arguments" out, so a call without arguments has
  // one form however the caller expressed it.
  auto call = [](const char* name, json args) {
    CallToolParams p;
    p.Name = name;
    p.Arguments = std::move(args);
    return Encode(p);
  };
  // Unlike empty arguments, an empty URI is still written, because the member is part of the
  // request's shape.
  auto subscribe = [](const char* uri) {
    SubscribeParams p;
    p.URI = uri;
    return Encode(p);
  };
  struct Case {
    const char* name;
    // Both strings are filled in while the table is built, so the encoding has already run when
    // the loop starts.
    std::string got, want;
  };
  const Case cases[] = {
      {"initialize params: three members, roots only", EncodeInitializeParams(),
       R"({"protocolVersion":"2024-11-05","capabilities":{"roots":{}},"clientInfo":{"name":"TEV Agent","version":"1.0.0"}})"},
      {"request members in field order", request(1, "initialize", EncodeInitializeParams()),
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
       R"("capabilities":{"roots":{}},"clientInfo":{"name":"TEV Agent","version":"1.0.0"}}})"},
      {"request without params has no params member", request(2, "tools/list", std::nullopt),
       R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"},
      {"notification has no id", request(0, "notifications/initialized", std::nullopt),
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"large id as a JSON integer", request(9007199254740993, "m", std::nullopt),
       R"({"jsonrpc":"2.0","id":9007199254740993,"method":"m"})"},
      {"tools/call without arguments", call("t", json()), R"({"name":"t"})"},
      {"tools/call with an empty argument map", call("t", json::object()), R"({"name":"t"})"},
      {"arguments in key order, whole numbers without fraction", call("t", json::parse(R"({"b":1,"a":2.5})")),
       R"({"name":"t","arguments":{"a":2.5,"b":1}})"},
      {"nested objects sorted, numbers in shortest form",
       call("t", json::parse(R"({"z":{"y":-0.0,"x":[3.0,1e21,0.000001,1e-7,123456789012]},"a":true})")),
       R"({"name":"t","arguments":{"a":true,"z":{"x":[3,1e+21,0.000001,1e-7,123456789012],"y":-0}}})"},
      {"strings escaped", call("q\"\\\n\t\x01", json::parse(R"({"k":"\u00e9"})")),
       "{\"name\":\"q\\\"\\\\\\n\\t\\u0001\",\"arguments\":{\"k\":\"\xC3\xA9\"}}"},
      {"subscribe params", subscribe("tev://tasks"), R"({"uri":"tev://tasks"})"},
      {"subscribe with an empty URI keeps the member", subscribe(""), R"({"uri":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// One row of a decoding table. A row either names the exact error or leaves it empty and inspects
// the record, and rows that expect an error pass nullptr as the check.
template <typename T>
struct DecodeCase {
  const char* name;
  const char* text;
  std::string error;  // empty: must decode
  // May be empty. The runner tests it before calling, so a row can also ask merely that the text
  // decodes.
  std::function<void(const T&)> check;
};

// Each case is decoded from the text and again from a parsed value given up,
// which records with large texts decode by moving them: both must agree.
template <typename T>
void runDecodeCases(const std::vector<DecodeCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second trace line tells which of the two ways failed, as the case name is the same for
    // both.
    for (bool byMove : {false, true}) {
      SCOPED_TRACE(byMove ? "from a value given up" : "from the text");
      // A new record for each pass, so nothing read the first time can hide a member that the
      // second pass fails to set.
      T out;
      Status st;
      if (byMove) {
        // Parsed anew here because Decode may take its parts out of the value. json::parse throws
        // on a syntax error, so each case must be well-formed JSON, and its error has to come from
        // decoding.
        json parsed = json::parse(c.text);
        st = Decode(std::move(parsed), out);
      } else {
        st = DecodeText(c.text, out);
      }
      if (c.error.empty()) {
        // A failed ASSERT returns from this function, so the remaining cases of the table do not
        // run. An ASSERT inside a check returns from that check alone.
        ASSERT_TRUE(st.ok()) << st.error().message();
        if (c.check) c.check(out);
      } else {
        ASSERT_FALSE(st.ok());
        // The whole message is compared, so a change in its wording or in the path to the field
        // shows up here.
        EXPECT_EQ(st.error().message(), c.error);
      }
    }
  }
}

TEST(MCPTypesTest, ListToolsDecoding) {
  // The type is spelled out because it cannot be deduced from a braced list. Expected errors name
  // the path from the record down: array positions are left out but property names are included,
  // as in tools.inputSchema.properties.p.type. For a wrong entry in a list such as "required", the
  // type named is that of the entry, string, and not array. Line breaks within the raw strings
  // fall between JSON tokens, where they are plain white space.
  runDecodeCases<ListToolsResult>({
      {"a full tool",
       R"({"tools":[{"name":"graphql_mutation","description":"Change data","inputSchema":{"type":"object",
          "properties":{"mutation":{"type":"string","description":"GraphQL"},"vars":{"type":"object"}},
          "required":["mutation"],"additionalProperties":true}}]})",
       "",
       [](const ListToolsResult& r) {
         // Stops the check before Tools[0] is touched when the list came out empty. The other
         // checks that index into a list guard it in the same way.
         ASSERT_EQ(r.Tools.size(), 1u);
         const Tool& t = r.Tools[0];
         EXPECT_EQ(t.Name, "graphql_mutation");
         EXPECT_EQ(t.Description, "Change data");
         EXPECT_EQ(t.InputSchema.Type, "object");
         ASSERT_EQ(t.InputSchema.Properties.size(), 2u);
         // at() throws when the property is missing, so a lost property fails the test and is not
         // taken for an empty one.
         EXPECT_EQ(t.InputSchema.Properties.at("mutation").Type, "string");
         EXPECT_EQ(t.InputSchema.Properties.at("mutation").Description, "GraphQL");
         // An absent description reads as the empty string, so callers cannot tell it from one
         // that was given empty.
         EXPECT_EQ(t.InputSchema.Properties.at("vars").Description, "");
         EXPECT_EQ(t.InputSchema.Required, std::vector<std::string>{"mutation"});
         EXPECT_TRUE(t.InputSchema.AdditionalProperties);
       }},
      {"tools null is an empty list", R"({"tools":null})", "",
       [](const ListToolsResult& r) { EXPECT_TRUE(r.Tools.empty()); }},
      {"tools absent is an empty list", R"({})", "", [](const ListToolsResult& r) { EXPECT_TRUE(r.Tools.empty()); }},
      {"additionalProperties absent is false", R"({"tools":[{"name":"t","inputSchema":{"type":"object"}}]})", "",
       [](const ListToolsResult& r) {
         ASSERT_EQ(r.Tools.size(), 1u);
         // With the member absent the field is false, although JSON Schema itself allows
         // additional properties by default. A reader who needs that difference has to look at
         // Whole.
         EXPECT_FALSE(r.Tools[0].InputSchema.AdditionalProperties);
       }},
      {"unknown members ignored, other keywords dropped",
       R"({"nextCursor":"c2","tools":[{"name":"t","annotations":{"readOnlyHint":true},"inputSchema":{"type":"object",
          "$schema":"x","properties":{"p":{"type":"array","items":{"type":"string"},"enum":[1],"default":[]}}}}]})",
       "",
       [](const ListToolsResult& r) {
         ASSERT_EQ(r.Tools.size(), 1u);
         const Property& p = r.Tools[0].InputSchema.Properties.at("p");
         EXPECT_EQ(p.Type, "array");
         ASSERT_TRUE(p.Items.has_value());
         // The schema of the array's items is kept as plain JSON, not reduced to a type and a
         // description like the property around it.
         EXPECT_EQ(*p.Items, json::parse(R"({"type":"string"})"));
       }},
      {"a type list is read as its first entry other than null",
       R"({"tools":[{"name":"ok"},{"name":"py","inputSchema":{"type":["null","object"],"properties":{
          "a":{"type":["string","null"]},"b":{"type":["null","integer","string"]},"c":{"type":["null"]},"d":{"type":[]}}}}]})",
       "",
       [](const ListToolsResult& r) {
         // The first tool has no inputSchema at all and still counts as a tool.
         ASSERT_EQ(r.Tools.size(), 2u);
         const InputSchema& s = r.Tools[1].InputSchema;
         EXPECT_EQ(s.Type, "object");
         EXPECT_EQ(s.Properties.at("a").Type, "string");
         // For ["null","integer","string"] the null is skipped and "integer" is taken; the later
         // "string" is dropped. A list of null alone and an empty list both leave the type empty,
         // as the next two checks show.
         EXPECT_EQ(s.Properties.at("b").Type, "integer");
         EXPECT_EQ(s.Properties.at("c").Type, "");
         EXPECT_EQ(s.Properties.at("d").Type, "");
       }},
      {"forms without a type: anyOf, $ref, true and false",
       R"({"tools":[{"name":"t","inputSchema":{"type":"object","$defs":{"P":{"type":"string"}},"properties":{
          "u":{"anyOf":[{"type":"string"},{"type":"null"}],"description":"either"},"r":{"$ref":"#/$defs/P"},
          "yes":true,"no":false},"additionalProperties":{"type":"string"}}}]})",
       "",
       [](const ListToolsResult& r) {
         ASSERT_EQ(r.Tools.size(), 1u);
         const InputSchema& s = r.Tools[0].InputSchema;
         // The bare true and false are schemas too, so they count as properties with an empty type
         // and are not skipped.
         ASSERT_EQ(s.Properties.size(), 4u);
         // The alternatives of anyOf are not searched for a type, and $ref is not followed to its
         // definition. The description beside them is still read.
         EXPECT_EQ(s.Properties.at("u").Type, "");
         EXPECT_EQ(s.Properties.at("u").Description, "either");
         EXPECT_EQ(s.Properties.at("r").Type, "");
         EXPECT_EQ(s.Properties.at("yes").Type, "");
         EXPECT_EQ(s.Properties.at("no").Type, "");
         // A schema given as additionalProperties reads as true, since it does permit further
         // members. Its restriction to strings survives only in Whole.
         EXPECT_TRUE(s.AdditionalProperties);
       }},
      {"the schema is kept whole beside its reduction",
       R"({"tools":[{"name":"t","inputSchema":{"$schema":"x","type":"object","properties":{
          "mode":{"type":"string","enum":["a","b"]},"o":{"type":"object","properties":{"n":{"type":"number"}}}}}},
          {"name":"none"},{"name":"open","inputSchema":true}]})",
       "",
       [](const ListToolsResult& r) {
         ASSERT_EQ(r.Tools.size(), 3u);
         // Compared as parsed values, so the order of members does not matter. The enum and the
         // nested "n" are there, which the reduced properties do not carry.
         EXPECT_EQ(r.Tools[0].InputSchema.Whole,
                   json::parse(R"({"$schema":"x","type":"object","properties":{"mode":{"type":"string",)"
                               R"("enum":["a","b"]},"o":{"type":"object","properties":{"n":{"type":"number"}}}}})"));
         // Null tells a tool that sent no schema from one that sent a schema with nothing in it.
         EXPECT_TRUE(r.Tools[1].InputSchema.Whole.is_null());
         // A schema of plain true is kept as the JSON value true, while its reduction stays at the
         // defaults: no type and no properties.
         EXPECT_EQ(r.Tools[2].InputSchema.Whole, json(true));
         EXPECT_EQ(r.Tools[2].InputSchema.Type, "");
         EXPECT_TRUE(r.Tools[2].InputSchema.Properties.empty());
       }},
      // What is not JSON Schema at all still fails, naming the field.
      {"a type list with a number fails", R"({"tools":[{"name":"t","inputSchema":{"type":["string",1]}}]})",
       "json: cannot unmarshal number into field ListToolsResult.tools.inputSchema.type of type string", nullptr},
      {"a type that is an object fails",
       R"({"tools":[{"name":"t","inputSchema":{"properties":{"p":{"type":{"x":1}}}}}]})",
       "json: cannot unmarshal object into field ListToolsResult.tools.inputSchema.properties.p.type of type string",
       nullptr},
      {"a property that is a number fails", R"({"tools":[{"name":"t","inputSchema":{"properties":{"p":3}}}]})",
       "json: cannot unmarshal number into field ListToolsResult.tools.inputSchema.properties.p of type object",
       nullptr},
      {"an inputSchema that is a text fails", R"({"tools":[{"name":"t","inputSchema":"object"}]})",
       "json: cannot unmarshal string into field ListToolsResult.tools.inputSchema of type object", nullptr},
      {"a number as additionalProperties fails", R"({"tools":[{"name":"t","inputSchema":{"additionalProperties":1}}]})",
       "json: cannot unmarshal number into field ListToolsResult.tools.inputSchema.additionalProperties of type bool",
       nullptr},
      {"tools as an object fails", R"({"tools":{}})",
       "json: cannot unmarshal object into field ListToolsResult.tools of type array", nullptr},
      {"a name that is a number fails", R"({"tools":[{"name":5}]})",
       "json: cannot unmarshal number into field ListToolsResult.tools.name of type string", nullptr},
      {"required with a number fails", R"({"tools":[{"name":"t","inputSchema":{"required":["a",1]}}]})",
       "json: cannot unmarshal number into field ListToolsResult.tools.inputSchema.required of type string", nullptr},
      {"a result that is not an object fails", R"([])",
       "json: cannot unmarshal array into field ListToolsResult of type object", nullptr},
  });
}

// Covers each kind of block, along with the members that belong to the result as a whole. Where a
// later block is wrong, the whole decoding fails even though an earlier text was already read.
// What the record holds after a failure is not checked, so callers should not count on it.
TEST(MCPTypesTest, CallToolResultDecoding) {
  runDecodeCases<CallToolResult>({
      {"text and image blocks",
       R"({"content":[{"type":"text","text":"hi"},{"type":"image","data":"iVBOR","mimeType":"image/png"}]})", "",
       [](const CallToolResult& r) {
         ASSERT_EQ(r.Content.size(), 2u);
         EXPECT_EQ(r.Content[0].Type, "text");
         EXPECT_EQ(r.Content[0].Text, "hi");
         EXPECT_EQ(r.Content[1].Type, "image");
         // A block without text leaves Text empty, so the type has to be looked at to tell an
         // image from an empty text.
         EXPECT_EQ(r.Content[1].Text, "");
         // An absent isError means success. The case further down with a null isError decodes as
         // well.
         EXPECT_FALSE(r.IsError);
       }},
      {"isError true", R"({"content":[],"isError":true})", "", [](const CallToolResult& r) { EXPECT_TRUE(r.IsError); }},
      {"content null", R"({"content":null,"isError":null})", "",
       [](const CallToolResult& r) { EXPECT_TRUE(r.Content.empty()); }},
      {"isError as text fails", R"({"isError":"yes"})",
       "json: cannot unmarshal string into field CallToolResult.isError of type bool", nullptr},
      {"a block text that is a number fails", R"({"content":[{"type":"text","text":1}]})",
       "json: cannot unmarshal number into field CallToolResult.content.text of type string", nullptr},
      {"a later block of the wrong kind fails after a text was read",
       R"({"content":[{"type":"text","text":"kept"},{"type":7}]})",
       "json: cannot unmarshal number into field CallToolResult.content.type of type string", nullptr},
      {"every kind of block with its members, unknown members ignored",
       R"({"content":[{"type":"image","data":"iVBOR","mimeType":"image/png","annotations":{"x":1}},
          {"type":"audio","data":"UklG","mimeType":"audio/wav"},
          {"type":"resource","resource":{"uri":"file:///a","mimeType":"text/plain","text":"body","_meta":{}}},
          {"type":"resource","resource":{"uri":"file:///b","blob":"AAEC"}},
          {"type":"resource_link","uri":"file:///c","name":"c","mimeType":"text/csv","size":3}],
          "structuredContent":{"n":[1,2]}})",
       "",
       [](const CallToolResult& r) {
         ASSERT_EQ(r.Content.size(), 5u);
         // Image and audio data stay the text that was sent; nothing is decoded here.
         EXPECT_EQ(r.Content[0].Data, "iVBOR");
         EXPECT_EQ(r.Content[0].MimeType, "image/png");
         EXPECT_EQ(r.Content[1].Type, "audio");
         EXPECT_EQ(r.Content[1].Data, "UklG");
         // An embedded resource is a nested object of its own, so its uri, type and contents are
         // found in Resource and not on the block.
         ASSERT_TRUE(r.Content[2].Resource.has_value());
         EXPECT_EQ(r.Content[2].Resource->URI, "file:///a");
         EXPECT_EQ(r.Content[2].Resource->MimeType, "text/plain");
         EXPECT_EQ(r.Content[2].Resource->Text, "body");
         // Text and Blob are separate fields, and the one that was not sent stays empty.
         EXPECT_EQ(r.Content[2].Resource->Blob, "");
         ASSERT_TRUE(r.Content[3].Resource.has_value());
         EXPECT_EQ(r.Content[3].Resource->Blob, "AAEC");
         // A link carries its uri and name on the block itself, which is why Resource is absent
         // below. Code that looks for a URI has to check the place that fits the block's type.
         EXPECT_EQ(r.Content[4].URI, "file:///c");
         EXPECT_EQ(r.Content[4].Name, "c");
         EXPECT_EQ(r.Content[4].MimeType, "text/csv");
         EXPECT_FALSE(r.Content[4].Resource.has_value());
         // Kept as generic JSON. It must be an object: a list is refused, while null counts as
         // absent.
         EXPECT_EQ(r.StructuredContent, json::parse(R"({"n":[1,2]})"));
       }},
      {"structuredContent null is absent", R"({"content":[],"structuredContent":null})", "",
       [](const CallToolResult& r) { EXPECT_TRUE(r.StructuredContent.is_null()); }},
      {"structuredContent that is not an object fails", R"({"structuredContent":[1]})",
       "json: cannot unmarshal array into field CallToolResult.structuredContent of type object", nullptr},
      {"image data that is a number fails", R"({"content":[{"type":"image","data":5}]})",
       "json: cannot unmarshal number into field CallToolResult.content.data of type string", nullptr},
      {"a resource that is text fails", R"({"content":[{"type":"resource","resource":"file:///a"}]})",
       "json: cannot unmarshal string into field CallToolResult.content.resource of type object", nullptr},
      {"a resource blob that is a list fails", R"({"content":[{"type":"resource","resource":{"blob":[]}}]})",
       "json: cannot unmarshal array into field CallToolResult.content.resource.blob of type string", nullptr},
      {"a link name that is a bool fails", R"({"content":[{"type":"resource_link","uri":"u","name":true}]})",
       "json: cannot unmarshal bool into field CallToolResult.content.name of type string", nullptr},
      {"several text blocks keep their order", R"({"content":[{"type":"text","text":"a"},{"text":"b"}]})", "",
       [](const CallToolResult& r) {
         ASSERT_EQ(r.Content.size(), 2u);
         EXPECT_EQ(r.Content[0].Text, "a");
         // A block without a type is accepted and its text is still read. The missing type stays
         // empty and is not filled in as "text".
         EXPECT_EQ(r.Content[1].Type, "");
         EXPECT_EQ(r.Content[1].Text, "b");
       }},
  });
}

// Both records come from a server's answers, so members they do not know are skipped and missing
// ones fall back to defaults.
TEST(MCPTypesTest, InitializeAndResourceDecoding) {
  runDecodeCases<InitializeResult>({
      {"server info and capabilities, prompts ignored",
       R"({"protocolVersion":"2024-11-05","capabilities":{"prompts":{"listChanged":true},"tools":{"listChanged":true},
          "resources":{"subscribe":true}},"serverInfo":{"name":"TEV","version":"2.1"},"instructions":"be nice"})",
       "",
       [](const InitializeResult& r) {
         EXPECT_EQ(r.ProtocolVersion, "2024-11-05");
         EXPECT_EQ(r.ServerInfo.Name, "TEV");
         EXPECT_EQ(r.ServerInfo.Version, "2.1");
         // The capability is optional because its mere presence has a meaning: a server without
         // tools sends no such member. It is checked before the flag inside it is read.
         ASSERT_TRUE(r.Capabilities.Tools.has_value());
         EXPECT_TRUE(r.Capabilities.Tools->ListChanged);
         ASSERT_TRUE(r.Capabilities.Resources.has_value());
         EXPECT_TRUE(r.Capabilities.Resources->Subscribe);
         // The capability is present but this flag was not sent, so it reads as false.
         EXPECT_FALSE(r.Capabilities.Resources->ListChanged);
         EXPECT_EQ(r.Instructions, "be nice");
       }},
      {"empty result", R"({})", "",
       [](const InitializeResult& r) {
         EXPECT_EQ(r.ServerInfo.Name, "");
         // An empty result decodes without an error. Whoever needs tools has to test for the
         // capability.
         EXPECT_FALSE(r.Capabilities.Tools.has_value());
       }},
      {"a version that is a number fails", R"({"serverInfo":{"name":"TEV","version":2}})",
       "json: cannot unmarshal number into field InitializeResult.serverInfo.version of type string", nullptr},
  });
  // Follows the rules of the tools list: null gives an empty list, and a wrong kind is reported
  // with its path.
  runDecodeCases<ListResourcesResult>({
      {"resources with optional members",
       R"({"resources":[{"uri":"tev://tasks","name":"Tasks","description":"All tasks","mimeType":"application/json"},
          {"uri":"tev://messages","name":"Messages","size":3}]})",
       "",
       [](const ListResourcesResult& r) {
         ASSERT_EQ(r.Resources.size(), 2u);
         EXPECT_EQ(r.Resources[0].URI, "tev://tasks");
         EXPECT_EQ(r.Resources[0].MimeType, "application/json");
         EXPECT_EQ(r.Resources[1].Name, "Messages");
         // The optional members of a resource are empty when absent, and the unknown "size" beside
         // them is ignored.
         EXPECT_EQ(r.Resources[1].Description, "");
       }},
      {"resources null", R"({"resources":null})", "",
       [](const ListResourcesResult& r) { EXPECT_TRUE(r.Resources.empty()); }},
      {"a URI that is a number fails", R"({"resources":[{"uri":1}]})",
       "json: cannot unmarshal number into field ListResourcesResult.resources.uri of type string", nullptr},
  });
}

// Shows how a reader tells a result, an error and neither apart, which depends on whether each
// member is present and not on what it holds.
TEST(MCPTypesTest, EnvelopeDecoding) {
  runDecodeCases<JSONRPCResponse>({
      {"result kept raw", R"({"jsonrpc":"2.0","id":3,"result":{"b":[1,2]}})", "",
       [](const JSONRPCResponse& r) {
         ASSERT_TRUE(r.Result.has_value());
         // The result stays undecoded JSON, because its shape depends on the request it answers.
         EXPECT_EQ(*r.Result, json::parse(R"({"b":[1,2]})"));
         EXPECT_FALSE(r.Error.has_value());
       }},
      {"null result is present", R"({"id":3,"result":null})", "",
       [](const JSONRPCResponse& r) {
         // A null result counts as an answer, so the optional is set and holds JSON null. An error
         // of null is treated the other way and counts as no error.
         ASSERT_TRUE(r.Result.has_value());
         EXPECT_TRUE(r.Result->is_null());
       }},
      {"neither result nor error", R"({"id":3})", "",
       [](const JSONRPCResponse& r) {
         // Decoding accepts a response with neither member, so the caller has to deal with both
         // being absent.
         EXPECT_FALSE(r.Result.has_value());
         EXPECT_FALSE(r.Error.has_value());
       }},
      {"error beside result, negative code", R"({"id":3,"result":{},"error":{"code":-32601,"message":"nope","data":[1]}})",
       "",
       [](const JSONRPCResponse& r) {
         ASSERT_TRUE(r.Error.has_value());
         EXPECT_EQ(r.Error->Code, -32601);
         EXPECT_EQ(r.Error->Message, "nope");
         // Both members are kept when both were sent. The decoder does not choose between them, so
         // a caller has to look at the error first if it is to win.
         EXPECT_TRUE(r.Result.has_value());
       }},
      {"empty error object is an error", R"({"id":3,"error":{}})", "",
       [](const JSONRPCResponse& r) {
         ASSERT_TRUE(r.Error.has_value());
         // An error object without members is still an error, with code 0. Testing the code for
         // zero would miss it; the optional is what counts.
         EXPECT_EQ(r.Error->Code, 0);
       }},
      {"null error is none", R"({"id":3,"error":null})", "",
       [](const JSONRPCResponse& r) { EXPECT_FALSE(r.Error.has_value()); }},
      {"a fractional code fails", R"({"id":3,"error":{"code":1.5,"message":"x"}})",
       "json: cannot unmarshal number into field JSONRPCResponse.error.code of type int64", nullptr},
      {"an error message that is an object fails", R"({"id":3,"error":{"code":1,"message":{}}})",
       "json: cannot unmarshal object into field JSONRPCResponse.error.message of type string", nullptr},
  });
  runDecodeCases<JSONRPCNotification>({
      {"params as a generic object",
       R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"u","contents":{"text":"t"}}})", "",
       [](const JSONRPCNotification& n) {
         EXPECT_EQ(n.Method, "notifications/resources/updated");
         // The record is const here, and operator[] on const JSON requires the key to exist, so
         // this works because the case sends both keys.
         EXPECT_EQ(n.Params["contents"]["text"], "t");
       }},
      {"params absent is null", R"({"method":"m"})", "",
       [](const JSONRPCNotification& n) { EXPECT_TRUE(n.Params.is_null()); }},
      {"a method that is a number fails", R"({"method":5})",
       "json: cannot unmarshal number into field JSONRPCNotification.method of type string", nullptr},
  });
}

TEST(MCPTypesTest, IDProbe) {
  struct Case {
    const char* text;
    IDProbe::Kind kind;
    // Has a meaning for kMatchable rows alone; the others carry 0 as a filler that is not
    // compared.
    int64_t id;
  };
  // Fractions are cut towards zero, so 3.7 matches 3 and -3.7 matches -3. The largest int64 still
  // matches, while 18446744073709551615, which is 2^64 - 1, and 1e300 lie outside the range and
  // must not wrap or be clipped to some other id. An id of another kind is unmatchable, but null
  // counts as having none, like a message without the member. Broken text, an array, a bare
  // string, and a second object after the first are invalid.
  const Case cases[] = {
      {R"({"id":2})", IDProbe::kMatchable, 2},
      {R"({"id":2.0})", IDProbe::kMatchable, 2},
      {R"({"id":3.7})", IDProbe::kMatchable, 3},
      {R"({"id":-3.7})", IDProbe::kMatchable, -3},
      {R"({"id":-1})", IDProbe::kMatchable, -1},
      {R"({"id":0})", IDProbe::kMatchable, 0},
      {R"({"id":9223372036854775807})", IDProbe::kMatchable, 9223372036854775807},
      {R"({"id":18446744073709551615})", IDProbe::kUnmatchable, 0},
      {R"({"id":1e300})", IDProbe::kUnmatchable, 0},
      {R"({"id":-1e300})", IDProbe::kUnmatchable, 0},
      {R"({"id":"2"})", IDProbe::kUnmatchable, 0},
      {R"({"id":true})", IDProbe::kUnmatchable, 0},
      {R"({"id":{}})", IDProbe::kUnmatchable, 0},
      {R"({"id":[]})", IDProbe::kUnmatchable, 0},
      {R"({"id":null,"method":"m"})", IDProbe::kNone, 0},
      {R"({"method":"m"})", IDProbe::kNone, 0},
      {R"(null)", IDProbe::kNone, 0},
      {R"({"id":2)", IDProbe::kInvalid, 0},
      {R"(endpoint)", IDProbe::kInvalid, 0},
      {R"()", IDProbe::kInvalid, 0},
      {R"([{"id":2}])", IDProbe::kInvalid, 0},
      {R"("2")", IDProbe::kInvalid, 0},
      {R"({"id":2} {"id":3})", IDProbe::kInvalid, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Works on the text itself, so the broken rows need no parsing beforehand.
    IDProbe p = ProbeID(c.text);
    EXPECT_EQ(p.kind, c.kind);
    if (c.kind == IDProbe::kMatchable) {
      // Compared just for matchable ids, since the other kinds promise nothing about the value.
      EXPECT_EQ(p.id, c.id);
    }
    if (c.kind == IDProbe::kInvalid) {
      // Requires that a reason is given but leaves its wording open, as that comes from different
      // causes.
      EXPECT_FALSE(p.error.message().empty());
    }
  }
}

// Only a well-formed update is taken out of its message; any other message is
// left whole for its reader to say what is wrong with it. A string uri without
// contents is the standard shape, whose text is read afterwards.
TEST(MCPTypesTest, ResourceUpdateIsTakenOutOfAWellFormedMessageOnly) {
  // The rows turn on contents. When it is an object, the update is taken even if the uri or the
  // text has the wrong kind, and that field is then empty: a uri of 7 gives "". When it is absent,
  // a string uri is needed and the text has to be read later. When it is a list or null, the
  // message stays whole, as it does with a wrong jsonrpc member, other params or another method.
  struct Case {
    const char* text;
    bool taken;
    const char* uri;
    const char* data;
    // Defaults to false so that just the row without contents has to state it.
    bool needsRead = false;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"u","contents":{"text":"t"}}})",
       true, "u", "t"},
      {R"({"method":"notifications/resources/updated","params":{"uri":7,"contents":{"text":5}}})", true, "", ""},
      {R"({"method":"notifications/resources/updated","params":{"contents":{}}})", true, "", ""},
      {R"({"jsonrpc":2,"method":"notifications/resources/updated","params":{"uri":"u","contents":{}}})", false, "", ""},
      {R"({"method":"notifications/resources/updated","params":{"uri":"u","contents":[]}})", false, "", ""},
      {R"({"method":"notifications/resources/updated","params":{"uri":"u"}})", true, "u", "", true},
      {R"({"method":"notifications/resources/updated","params":{"uri":7}})", false, "", ""},
      {R"({"method":"notifications/resources/updated","params":{}})", false, "", ""},
      {R"({"method":"notifications/resources/updated","params":{"uri":"u","contents":null}})", false, "", ""},
      {R"({"method":"notifications/resources/updated","params":[1]})", false, "", ""},
      {R"({"method":"notifications/resources/list_changed","params":{"uri":"u","contents":{}}})", false, "", ""},
      {R"([1,2])", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StreamNotification n = ParseStreamNotification(c.text);
    // Holds for each row, even [1,2]: text that parses as JSON is not invalid, whatever its shape.
    ASSERT_FALSE(n.Invalid.has_value());
    EXPECT_EQ(n.Update.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(n.Update->URI, c.uri);
      EXPECT_EQ(n.Update->Text, c.data);
      EXPECT_EQ(n.Update->NeedsRead, c.needsRead);
      // A taken update leaves no message behind, so a reader finds the content in one of the two
      // places and not in both.
      EXPECT_TRUE(n.Message.is_null());
    } else {
      // The message must be complete, with nothing moved out of it by the attempt to read an
      // update.
      EXPECT_EQ(n.Message, json::parse(c.text));
    }
  }
}

TEST(MCPTypesTest, ReadResourceTellsATextFromABlobAndRefusesWrongKinds) {
  // Quotes within the URI are escaped, so it cannot end the JSON string early.
  EXPECT_EQ(Encode(ReadResourceParams{"tev://a \"b\""}), R"({"uri":"tev://a \"b\""})");
  ReadResourceResult r;
  ASSERT_TRUE(Decode(json::parse(R"({"contents":[{"uri":"u","blob":"AA=="},{"uri":"u","mimeType":"text/plain","text":""}]})"),
                     r)
                  .ok());
  ASSERT_EQ(r.Contents.size(), 2u);
  // The first entry has a blob and no text member. Text would be empty for both entries, so
  // HasText is what tells them apart.
  EXPECT_FALSE(r.Contents[0].HasText);
  EXPECT_EQ(r.Contents[0].Blob, "AA==");
  EXPECT_TRUE(r.Contents[1].HasText) << "an empty text is still a text";
  EXPECT_EQ(r.Contents[1].MimeType, "text/plain");

  ReadResourceResult bad;
  Status st = Decode(json::parse(R"({"contents":[{"text":5}]})"), bad);
  ASSERT_FALSE(st.ok());
  // Looks for the field's name alone and leaves the rest of the message open.
  EXPECT_NE(st.error().message().find("contents"), std::string::npos) << st.error().message();
  // An object where the list belongs is refused; it is not read as an empty list or as a single
  // entry.
  EXPECT_FALSE(Decode(json::parse(R"({"contents":{}})"), bad).ok());
}

}  // namespace
}  // namespace tev
