/*
 * Reads the results of MCP calls from parsed JSON into plain records, and writes the params of
 * requests as compact JSON. Each Decode makes one Status and hands it by reference to its nested
 * readers, so a member of the wrong kind deep inside fails the whole result, and the path passed
 * along says where it was. Results that can be large are decoded by templates over const json or
 * json: the same code copies from a tree the caller keeps and moves out of one given up.
 */
#include "mcp/records.h"

#include <type_traits>

#include "base/json_reader.h"

namespace tev {
namespace {

using Reader = JSONReader;

void decodeInfo(const json& j, const std::string& where, ImplementationInfo& out, Status& st) {
  Reader r(j, where, st);
  r.Text("name", out.Name);
  r.Text("version", out.Version);
}

// A text, or a list of texts: Python servers write ["string","null"] for an
// optional parameter, which the reduced form reads as its first other entry.
void decodeType(Reader& r, std::string& out) {
  const json* t = r.member("type");
  if (!t) return;
  if (t->is_string()) {
    out = t->get_ref<const std::string&>();
    return;
  }
  if (!t->is_array()) return r.fail(r.path("type"), "string", *t);
  // The whole list is checked before an entry is picked, so ["string",5] fails although its first
  // entry would do.
  for (const json& entry : *t)
    if (!entry.is_string()) return r.fail(r.path("type"), "string", entry);
  // ["null","integer"] gives "integer". An empty list, or one of "null" only, leaves out as it
  // was.
  for (const json& entry : *t) {
    if (entry.get_ref<const std::string&>() != "null") {
      out = entry.get_ref<const std::string&>();
      return;
    }
  }
}

void decodeProperty(const json& j, const std::string& where, Property& out, Status& st) {
  if (j.is_boolean()) return;  // true or false: a schema without keywords
  Reader r(j, where, st);
  decodeType(r, out.Type);
  r.Text("description", out.Description);
  // The element schema is copied as raw JSON and not decoded further, so nested schemas are not
  // checked here.
  if (const json* items = r.member("items")) out.Items = *items;
}

// Reduces a schema to its type, its properties one level deep and two more members. A schema of
// true or false has no keywords to read and leaves out untouched, without an error.
void decodeSchema(const json& j, const std::string& where, InputSchema& out, Status& st) {
  if (j.is_boolean()) return;
  Reader r(j, where, st);
  decodeType(r, out.Type);
  if (const json* props = r.member("properties")) {
    if (!props->is_object()) {
      r.fail(r.path("properties"), "object", *props);
    } else {
      for (const auto& [name, value] : props->items()) {
        Property p;
        // A null value still enters the map below as a default Property, so the name is not lost.
        if (!value.is_null()) decodeProperty(value, r.path("properties") + "." + name, p, st);
        // Stops at the first bad property. Those before it are already in out, so out is only of
        // use while st is good.
        if (!st) return;
        out.Properties[name] = std::move(p);
      }
    }
  }
  r.TextList("required", out.Required);
  // additionalProperties may be a flag or a schema. A schema, even an empty {}, is read as true
  // and its content is not kept in this reduced form; anything else goes to Flag.
  if (const json* extra = r.member("additionalProperties"); extra && extra->is_object()) {
    out.AdditionalProperties = true;
  } else {
    r.Flag("additionalProperties", out.AdditionalProperties);
  }
}

// J: const json to copy the schema kept whole, json to move it out of a value given up.
template <typename J>
void decodeTool(J& j, const std::string& where, Tool& out, Status& st) {
  BasicJSONReader<J> r(j, where, st);
  r.Text("name", out.Name);
  r.Text("description", out.Description);
  if (J* schema = r.member("inputSchema")) {
    // The reduced form has to be read first: the move below empties the schema in the tree. A
    // schema that fails to decode is not kept in Whole either.
    decodeSchema(*schema, r.path("inputSchema"), out.InputSchema, st);
    if (!st) return;
    if constexpr (std::is_const_v<J>) {
      out.InputSchema.Whole = *schema;
    } else {
      out.InputSchema.Whole = std::move(*schema);
    }
  }
}

// J reaches down to each tool through the callback's J&, so one choice at the top decides whether
// the schemas are copied or moved.
template <typename J>
Status decodeListTools(J& j, ListToolsResult& out) {
  Status st;
  BasicJSONReader<J> r(j, "ListToolsResult", st);
  r.List("tools", out.Tools, [&](J& v, const std::string& w, Tool& t) { decodeTool(v, w, t, st); });
  r.Text("nextCursor", out.NextCursor);
  return st;
}

}  // namespace

std::string Encode(const CallToolParams& p) {
  std::string out = "{\"name\":";
  AppendJSONString(out, p.Name);
  // Arguments that are null, {} or no object at all are left out, not sent as an empty member.
  if (p.Arguments.is_object() && !p.Arguments.empty()) {
    out.append(",\"arguments\":");
    AppendJSON(out, p.Arguments);
  }
  // Written as a number. Name "add", Arguments {"a":1} and token 5 give
  // {"name":"add","arguments":{"a":1},"_meta":{"progressToken":5}}.
  if (p.ProgressToken) out.append(",\"_meta\":{\"progressToken\":" + std::to_string(*p.ProgressToken) + "}");
  out.push_back('}');
  return out;
}

std::string Encode(const SubscribeParams& p) {
  std::string out = "{\"uri\":";
  AppendJSONString(out, p.URI);
  out.push_back('}');
  return out;
}

std::string Encode(const ReadResourceParams& p) {
  std::string out = "{\"uri\":";
  AppendJSONString(out, p.URI);
  out.push_back('}');
  return out;
}

// The cursor is the server's own text, so it is escaped like any other string and sent back
// otherwise unchanged.
std::string EncodeCursorParams(std::string_view cursor) {
  std::string out = "{\"cursor\":";
  AppendJSONString(out, cursor);
  out.push_back('}');
  return out;
}

std::string EncodeInitializeParams(std::string_view protocolVersion) {
  std::string out = "{\"protocolVersion\":";
  AppendJSONString(out, protocolVersion);
  // Announcing roots tells the server that it may send roots/list, so this has to stay in step
  // with the requests MCPClient answers. The empty object promises nothing more, such as notices
  // of changed roots.
  out.append(",\"capabilities\":{\"roots\":{}},\"clientInfo\":{\"name\":");
  AppendJSONString(out, kClientName);
  out.append(",\"version\":");
  AppendJSONString(out, kClientVersion);
  out.append("}}");
  return out;
}

Status Decode(const json& j, InitializeResult& out) {
  Status st;
  Reader r(j, "InitializeResult", st);
  r.Text("protocolVersion", out.ProtocolVersion);
  r.Record("capabilities", out.Capabilities, [&](const json& v, const std::string& w, ServerCapabilities& c) {
    Reader cr(v, w, st);
    if (const json* e = cr.member("experimental")) {
      // The return leaves only this callback, with tools and resources unread; the failure itself
      // travels in st.
      if (!e->is_object()) return cr.fail(cr.path("experimental"), "object", *e);
      c.Experimental = *e;
    }
    cr.Optional("tools", c.Tools, [&](const json& tv, const std::string& tw, ToolsCapability& t) {
      Reader tr(tv, tw, st);
      tr.Flag("listChanged", t.ListChanged);
    });
    cr.Optional("resources", c.Resources, [&](const json& rv, const std::string& rw, ResourcesCapability& rc) {
      Reader rr(rv, rw, st);
      rr.Flag("subscribe", rc.Subscribe);
      rr.Flag("listChanged", rc.ListChanged);
    });
  });
  r.Record("serverInfo", out.ServerInfo,
           [&](const json& v, const std::string& w, ImplementationInfo& i) { decodeInfo(v, w, i, st); });
  r.Text("instructions", out.Instructions);
  return st;
}

// Overload choice sets J. Here it is const json, so members are copied; in the overload below, the
// named j is a plain json lvalue, so they are moved out and the caller's tree must not be read for
// them afterwards.
Status Decode(const json& j, ListToolsResult& out) { return decodeListTools(j, out); }
Status Decode(json&& j, ListToolsResult& out) { return decodeListTools(j, out); }

namespace {

// J: const json to copy the texts, json to move them out of a value given up.
template <typename J>
Status decodeCallToolResult(J& j, CallToolResult& out) {
  Status st;
  BasicJSONReader<J> r(j, "CallToolResult", st);
  // One record serves every kind of block: all members are looked for whatever type says, so a
  // consumer has to go by Type to know which ones matter.
  r.List("content", out.Content, [&](J& v, const std::string& w, ContentBlock& b) {
    BasicJSONReader<J> br(v, w, st);
    br.Text("type", b.Type);
    br.Text("text", b.Text);
    br.Text("data", b.Data);
    br.Text("mimeType", b.MimeType);
    br.Text("uri", b.URI);
    br.Text("name", b.Name);
    br.Optional("resource", b.Resource, [&](J& rv, const std::string& rw, EmbeddedResource& res) {
      BasicJSONReader<J> rr(rv, rw, st);
      rr.Text("uri", res.URI);
      rr.Text("mimeType", res.MimeType);
      rr.Text("text", res.Text);
      rr.Text("blob", res.Blob);
    });
  });
  if (J* sc = r.member("structuredContent")) {
    // The kind is checked here because Any takes a value of whatever kind, and a list or a number
    // would otherwise pass as structured content.
    if (!sc->is_object()) {
      r.fail(r.path("structuredContent"), "object", *sc);
    } else {
      r.Any("structuredContent", out.StructuredContent);
    }
  }
  r.Flag("isError", out.IsError);
  return st;
}

}  // namespace

Status Decode(const json& j, CallToolResult& out) { return decodeCallToolResult(j, out); }
Status Decode(json&& j, CallToolResult& out) { return decodeCallToolResult(j, out); }

// There is no overload for a value given up, so a temporary binds here as well and its texts are
// copied.
Status Decode(const json& j, ListResourcesResult& out) {
  Status st;
  Reader r(j, "ListResourcesResult", st);
  r.List("resources", out.Resources, [&](const json& v, const std::string& w, Resource& res) {
    Reader rr(v, w, st);
    rr.Text("uri", res.URI);
    rr.Text("name", res.Name);
    rr.Text("description", res.Description);
    rr.Text("mimeType", res.MimeType);
  });
  r.Text("nextCursor", out.NextCursor);
  return st;
}

namespace {

// A resource's text may be large: from a value given up, it is moved out.
template <typename J>
Status decodeReadResourceResult(J& j, ReadResourceResult& out) {
  Status st;
  BasicJSONReader<J> r(j, "ReadResourceResult", st);
  r.List("contents", out.Contents, [&](J& v, const std::string& w, ResourceContents& c) {
    BasicJSONReader<J> cr(v, w, st);
    cr.Text("uri", c.URI);
    cr.Text("mimeType", c.MimeType);
    // Tells an empty text from an absent one, which c.Text alone cannot show: {"text":""} sets
    // HasText, while an entry with only a blob does not.
    c.HasText = cr.member("text") != nullptr;
    cr.Text("text", c.Text);
    cr.Text("blob", c.Blob);
  });
  return st;
}

}  // namespace

// Same pair as for the tool results: the first overload leaves j intact, the second takes the
// texts out of it.
Status Decode(const json& j, ReadResourceResult& out) { return decodeReadResourceResult(j, out); }
Status Decode(json&& j, ReadResourceResult& out) { return decodeReadResourceResult(j, out); }

}  // namespace tev
