/*
 * Turns MCP records into JSON text and parsed JSON back into records. Encoding appends members by
 * hand in a fixed order; decoding walks the value with readers that share one Status, so a failure
 * deep inside a nested record reaches the caller of Decode. Envelopes are decoded first, leaving
 * result and params as raw JSON for a later Decode of the specific record. The id probe stands
 * apart: it classifies a message by its id alone.
 */
#include "mcp/types.h"

#include <cmath>
#include <limits>

#include "base/json_reader.h"

namespace tev {
namespace {

using Reader = JSONReader;

void decodeRPCError(const json& j, const std::string& where, RPCError& out, Status& st) {
  Reader r(j, where, st);
  r.Int("code", out.Code);
  r.Text("message", out.Message);
  r.Any("data", out.Data);
}

void decodeInfo(const json& j, const std::string& where, ImplementationInfo& out, Status& st) {
  Reader r(j, where, st);
  r.Text("name", out.Name);
  r.Text("version", out.Version);
}

void decodeProperty(const json& j, const std::string& where, Property& out, Status& st) {
  Reader r(j, where, st);
  r.Text("type", out.Type);
  r.Text("description", out.Description);
  if (const json* items = r.member("items")) out.Items = *items;
}

void decodeSchema(const json& j, const std::string& where, InputSchema& out, Status& st) {
  Reader r(j, where, st);
  r.Text("type", out.Type);
  // Walked by hand because the member names are data here: each becomes a key of the map, and part
  // of the path in an error.
  if (const json* props = r.member("properties")) {
    if (!props->is_object()) {
      r.fail(r.path("properties"), "object", *props);
    } else {
      for (const auto& [name, value] : props->items()) {
        Property p;
        // A null schema still enters the map, as a Property with empty fields, so the parameter's
        // name is not lost.
        if (!value.is_null()) decodeProperty(value, r.path("properties") + "." + name, p, st);
        // Stops at the first bad property. Those decoded before it stay in out, so out is not to
        // be used after a failure.
        if (!st) return;
        out.Properties[name] = std::move(p);
      }
    }
  }
  r.TextList("required", out.Required);
  r.Flag("additionalProperties", out.AdditionalProperties);
}

void decodeTool(const json& j, const std::string& where, Tool& out, Status& st) {
  Reader r(j, where, st);
  r.Text("name", out.Name);
  r.Text("description", out.Description);
  r.Record("inputSchema", out.InputSchema,
           [&](const json& v, const std::string& w, InputSchema& s) { decodeSchema(v, w, s, st); });
}

}  // namespace

std::string Encode(const JSONRPCRequest& r) {
  std::string out = "{\"jsonrpc\":";
  AppendJSONString(out, r.JSONRPC);
  // ID 0 stands for "no id", which makes the message a notification, so real requests must number
  // from something else. ID 7 with method "tools/list" and no Params gives
  // {"jsonrpc":"2.0","id":7,"method":"tools/list"}.
  if (r.ID != 0) out.append(",\"id\":").append(std::to_string(r.ID));
  out.append(",\"method\":");
  AppendJSONString(out, r.Method);
  // Appended without escaping or checking: the caller must supply complete, valid JSON. An empty
  // string is treated like an absent one, since "params": with nothing after it would break the
  // message.
  if (r.Params && !r.Params->empty()) out.append(",\"params\":").append(*r.Params);
  out.push_back('}');
  return out;
}

std::string Encode(const CallToolParams& p) {
  std::string out = "{\"name\":";
  AppendJSONString(out, p.Name);
  // Null and {} are both left out, so a call without arguments is just {"name":"..."}; so is a
  // value that is not an object.
  if (p.Arguments.is_object() && !p.Arguments.empty()) {
    out.append(",\"arguments\":");
    AppendJSON(out, p.Arguments);
  }
  out.push_back('}');
  return out;
}

std::string Encode(const SubscribeParams& p) {
  std::string out = "{\"uri\":";
  AppendJSONString(out, p.URI);
  out.push_back('}');
  return out;
}

std::string EncodeInitializeParams(std::string_view protocolVersion) {
  std::string out = "{\"protocolVersion\":";
  AppendJSONString(out, protocolVersion);
  out.append(",\"capabilities\":{\"roots\":{}},\"clientInfo\":{\"name\":");
  AppendJSONString(out, kClientName);
  out.append(",\"version\":");
  AppendJSONString(out, kClientVersion);
  out.append("}}");
  return out;
}

namespace {

// take: the caller gives j up, so the big members are moved out of it.
Status decodeResponse(const json& j, JSONRPCResponse& out, json* take) {
  // When take is given it points at the same value as j. The small members are read through j
  // first, and result is left for the move at the end.
  Status st;
  Reader r(j, "JSONRPCResponse", st);
  r.Text("jsonrpc", out.JSONRPC);
  r.Any("id", out.ID);
  if (!take) r.Raw("result", out.Result);
  r.Optional("error", out.Error,
             [&](const json& v, const std::string& w, RPCError& e) { decodeRPCError(v, w, e, st); });
  // Moving waits until everything else has decoded, so a failed decode leaves the caller's value
  // whole.
  if (st && take && take->is_object()) {
    auto it = take->find("result");
    // A null result is moved too: {"id":1,"result":null} leaves Result present and holding null,
    // distinct from a response without the member.
    if (it != take->end()) out.Result = std::move(*it);
  }
  return st;
}

Status decodeNotification(const json& j, JSONRPCNotification& out, json* take) {
  Status st;
  Reader r(j, "JSONRPCNotification", st);
  r.Text("jsonrpc", out.JSONRPC);
  r.Text("method", out.Method);
  if (!take) r.Any("params", out.Params);
  if (st && take && take->is_object()) {
    auto it = take->find("params");
    if (it != take->end() && !it->is_null()) out.Params = std::move(*it);
  }
  return st;
}

}  // namespace

Status Decode(const json& j, JSONRPCResponse& out) { return decodeResponse(j, out, nullptr); }
Status Decode(json&& j, JSONRPCResponse& out) { return decodeResponse(j, out, &j); }
Status Decode(const json& j, JSONRPCNotification& out) { return decodeNotification(j, out, nullptr); }
Status Decode(json&& j, JSONRPCNotification& out) { return decodeNotification(j, out, &j); }

// Bad text is not a failure here: the parser's error travels in Invalid with Message left null.
// Any valid JSON is accepted, even a list, since the envelope is not checked at this point.
StreamNotification ParseStreamNotification(std::string_view text, bool direct) {
  StreamNotification n;
  auto parsed = ParseJSON(text);
  if (parsed) {
    n.Message = std::move(*parsed);
  } else {
    n.Invalid = parsed.error();
  }
  return n;
}

Status Decode(const json& j, InitializeResult& out) {
  Status st;
  Reader r(j, "InitializeResult", st);
  r.Text("protocolVersion", out.ProtocolVersion);
  r.Record("capabilities", out.Capabilities, [&](const json& v, const std::string& w, ServerCapabilities& c) {
    Reader cr(v, w, st);
    if (const json* e = cr.member("experimental")) {
      if (!e->is_object()) return cr.fail(cr.path("experimental"), "object", *e);
      c.Experimental = *e;
    }
    // Tools and Resources are optionals so that a capability offered without flags can be told
    // from one not offered.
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

Status Decode(const json& j, ListToolsResult& out) {
  Status st;
  Reader r(j, "ListToolsResult", st);
  r.List("tools", out.Tools, [&](const json& v, const std::string& w, Tool& t) { decodeTool(v, w, t, st); });
  return st;
}

namespace {

// J: const json to copy the texts, json to move them out of a value given up.
template <typename J>
Status decodeCallToolResult(J& j, CallToolResult& out) {
  Status st;
  BasicJSONReader<J> r(j, "CallToolResult", st);
  r.List("content", out.Content, [&](J& v, const std::string& w, ContentBlock& b) {
    // Only type and text are kept of a block; the payload of an image block, say, is dropped.
    BasicJSONReader<J> br(v, w, st);
    br.Text("type", b.Type);
    br.Text("text", b.Text);
  });
  r.Flag("isError", out.IsError);
  return st;
}

}  // namespace

Status Decode(const json& j, CallToolResult& out) { return decodeCallToolResult(j, out); }
// Inside the function j is an lvalue of type json, so J is deduced as json and the texts are
// moved; the overload above deduces const json and copies.
Status Decode(json&& j, CallToolResult& out) { return decodeCallToolResult(j, out); }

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
  return st;
}

IDProbe ProbeID(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) {
    IDProbe probe;
    probe.error = parsed.error();
    return probe;
  }
  return ProbeParsedID(*parsed);
}

IDProbe ProbeParsedID(const json& j) {
  IDProbe probe;
  // A bare null message counts as one without an id, not as invalid.
  if (j.is_null()) {
    probe.kind = IDProbe::kNone;
    return probe;
  }
  if (!j.is_object()) {
    probe.error = Error(std::string("json: cannot unmarshal ") + JSONKindName(j) + " into a message object");
    return probe;
  }
  auto it = j.find("id");
  if (it == j.end() || it->is_null()) {
    probe.kind = IDProbe::kNone;
    return probe;
  }
  const json& id = *it;
  // Assumed first and raised to kMatchable below, so strings, flags, lists and objects need no
  // branch of their own.
  probe.kind = IDProbe::kUnmatchable;
  // Must come before the is_number_integer test, which is true for unsigned values as well:
  // 18446744073709551615 would pass there and turn into -1.
  if (id.is_number_unsigned()) {
    // Above the signed range no request can have the id.
    if (id.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      probe.kind = IDProbe::kMatchable;
      probe.id = static_cast<int64_t>(id.get<uint64_t>());
    }
  } else if (id.is_number_integer()) {
    probe.kind = IDProbe::kMatchable;
    probe.id = id.get<int64_t>();
  } else if (id.is_number_float()) {
    // Drops the fraction toward zero: 7.9 matches request 7, and -0.5 becomes 0.
    double v = std::trunc(id.get<double>());
    // The bounds are -2^63, included, and 2^63, excluded, because the largest int64_t has no exact
    // double and would round up to 2^63. Casting a value outside them is undefined, so 1e19 stays
    // unmatchable.
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
      probe.kind = IDProbe::kMatchable;
      probe.id = static_cast<int64_t>(v);
    }
  }
  return probe;
}

}  // namespace tev
