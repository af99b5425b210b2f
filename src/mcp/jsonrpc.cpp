/*
 * Turns JSON-RPC messages into text and back. Outgoing requests and answers are built by appending
 * to a string, with params and results spliced in as JSON that is already encoded. Incoming
 * messages are sorted by the id probe, and the Decode overloads fill a record from the parsed
 * tree, moving the large member out when the caller gives the tree up. Resource updates are lifted
 * out by hand instead, and the rest of their tree is dropped on the thread that does it.
 */
#include "mcp/jsonrpc.h"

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

}  // namespace

std::string Encode(const JSONRPCRequest& r) {
  std::string out = "{\"jsonrpc\":";
  AppendJSONString(out, r.JSONRPC);
  // An ID of 0 leaves the member out, which makes the message a notification, so a real request
  // needs another number. ID 3 with Method "ping" and no Params gives
  // {"jsonrpc":"2.0","id":3,"method":"ping"}.
  if (r.ID != 0) out.append(",\"id\":").append(std::to_string(r.ID));
  out.append(",\"method\":");
  AppendJSONString(out, r.Method);
  // Params go in unescaped, so they must be valid JSON already. An empty string counts as absent,
  // since a "params" with no value after it would break the message.
  if (r.Params && !r.Params->empty()) out.append(",\"params\":").append(*r.Params);
  out.push_back('}');
  return out;
}

namespace {

// Leaves the object open: both callers append their member and the closing brace. The id goes
// through the JSON writer, so a string id "a" keeps its quotes and 7 stays a number.
std::string answerHead(const json& id) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  AppendJSON(out, id);
  return out;
}

}  // namespace

std::string EncodeResultAnswer(const json& id, std::string_view result) {
  std::string out = answerHead(id);
  out.append(",\"result\":").append(result).push_back('}');
  return out;
}

std::string EncodeErrorAnswer(const json& id, int64_t code, std::string_view message) {
  std::string out = answerHead(id);
  out.append(",\"error\":{\"code\":").append(std::to_string(code)).append(",\"message\":");
  AppendJSONString(out, message);
  // The first brace closes the error object, the second the envelope that answerHead opened.
  out.append("}}");
  return out;
}

namespace {

// take: the caller gives j up, so the big members are moved out of it.
Status decodeResponse(const json& j, JSONRPCResponse& out, json* take) {
  Status st;
  Reader r(j, "JSONRPCResponse", st);
  r.Text("jsonrpc", out.JSONRPC);
  r.Any("id", out.ID);
  if (!take) r.Raw("result", out.Result);
  r.Optional("error", out.Error,
             [&](const json& v, const std::string& w, RPCError& e) { decodeRPCError(v, w, e, st); });
  // take points at the same tree as j, so the move waits until the reader is done, and a failed
  // decode leaves the result in place. A "result" of null still sets out.Result, which keeps it
  // apart from a missing one.
  if (st && take && take->is_object()) {
    auto it = take->find("result");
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
    // A null is passed over, as Params is already null in a fresh record.
    if (it != take->end() && !it->is_null()) out.Params = std::move(*it);
  }
  return st;
}

}  // namespace

Status Decode(const json& j, JSONRPCResponse& out) { return decodeResponse(j, out, nullptr); }
Status Decode(json&& j, JSONRPCResponse& out) { return decodeResponse(j, out, &j); }
Status Decode(const json& j, JSONRPCNotification& out) { return decodeNotification(j, out, nullptr); }
Status Decode(json&& j, JSONRPCNotification& out) { return decodeNotification(j, out, &j); }

StreamNotification ParseStreamNotification(std::string_view text) {
  StreamNotification n;
  auto parsed = ParseJSON(text);
  if (parsed) {
    n.Message = std::move(*parsed);
    TakeResourceUpdate(n);
  } else {
    n.Invalid = parsed.error();
  }
  return n;
}

void TakeResourceUpdate(StreamNotification& item) {
  json& message = item.Message;
  if (!message.is_object()) return;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() ||
      method->get_ref<const std::string&>() != "notifications/resources/updated")
    return;
  // What decoding it as a JSONRPCNotification would refuse.
  auto jsonrpc = message.find("jsonrpc");
  if (jsonrpc != message.end() && !jsonrpc->is_null() && !jsonrpc->is_string()) return;
  // Each refusal from here on returns before anything is moved, so a message that is passed over
  // reaches the consumer with all its members.
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return;
  auto contents = params->find("contents");
  auto uri = params->find("uri");
  ResourceUpdate update;
  if (contents == params->end()) {
    if (uri == params->end() || !uri->is_string()) return;
    update.URI = std::move(uri->get_ref<std::string&>());
    update.NeedsRead = true;
    item.Update = std::move(update);
    item.Message = json();
    return;
  }
  // A contents of null lands here too: it is present but no object, so the message stays whole.
  if (!contents->is_object()) return;
  // Next to contents the uri is optional: params of {"contents":{"text":"hi"}} give URI "" and
  // Text "hi".
  if (uri != params->end() && uri->is_string()) update.URI = std::move(uri->get_ref<std::string&>());
  auto text = contents->find("text");
  if (text != contents->end() && text->is_string()) update.Text = std::move(text->get_ref<std::string&>());
  item.Update = std::move(update);
  // Must come last, as the iterators above point into this tree.
  item.Message = json();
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
  probe.kind = IDProbe::kUnmatchable;
  // Tested before is_number_integer, which is true for unsigned values as well and would let a
  // huge one turn negative. 9223372036854775808 is one above the limit and stays kUnmatchable.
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
    double v = std::trunc(id.get<double>());
    // The range is checked on the double, because casting one that does not fit int64_t is
    // undefined. 2^63 is exact as a double but one too large for the id, hence the strict upper
    // bound. 7.9 gives 7 and -0.5 gives 0.
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
      probe.kind = IDProbe::kMatchable;
      probe.id = static_cast<int64_t>(v);
    }
  }
  return probe;
}

}  // namespace tev
