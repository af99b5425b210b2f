// JSON-RPC 2.0 envelopes and the MCP "2024-11-05" records both MCP clients speak:
// written with members in field order, read leniently (unknown members ignored)
// but strictly by kind (a member of the wrong JSON kind fails the whole decode).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tev {

inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kClientName = "TEV Agent";
inline constexpr const char* kClientVersion = "1.0.0";

struct RPCError {
  int64_t Code = 0;
  std::string Message;
  json Data;  // not used
};

struct JSONRPCRequest {
  std::string JSONRPC = "2.0";
  int64_t ID = 0;
  std::string Method;
  std::optional<std::string> Params;  // already encoded; absent means no "params"
};

struct JSONRPCResponse {
  std::string JSONRPC;
  json ID;
  std::optional<json> Result;  // present when the member was there (null included)
  std::optional<::tev::RPCError> Error;
};

struct JSONRPCNotification {
  std::string JSONRPC;
  std::string Method;
  json Params;  // null when absent
};

// A message of the platform's event stream that is not a response, parsed once
// by the stream's reader and handed to the notification intake as it is.
// A resource update notification's two parts the agent reads.
struct ResourceUpdate {
  std::string URI;
  std::string Text;  // of its contents
};

struct StreamNotification {
  json Message;                  // the parsed message (null when it is not JSON, or read as Update)
  std::optional<ResourceUpdate> Update;  // a resource update read straight from its text
  std::optional<Error> Invalid;  // the parser's error when the text is not JSON
  size_t Bytes = 0;              // what it weighs in the hand-over
  size_t DroppedBefore = 0;      // notifications dropped right before it (hand-over full)
  // Its place in the hand-over: the stream it came on (numbered from 1 for the
  // life of the process; 0 for an item of no stream) and its number on that
  // stream, from 0, so the intake can keep the order whichever thread takes it.
  uint64_t Stream = 0;
  uint64_t Seq = 0;
};

// The record for one message text, parsed (direct is no longer looked at).
StreamNotification ParseStreamNotification(std::string_view text, bool direct = true);

struct ImplementationInfo {
  std::string Name;
  std::string Version;
};

struct ToolsCapability {
  bool ListChanged = false;
};

struct ResourcesCapability {
  bool Subscribe = false;
  bool ListChanged = false;
};

struct ServerCapabilities {
  json Experimental;  // null when absent
  std::optional<ToolsCapability> Tools;
  std::optional<ResourcesCapability> Resources;
};

struct InitializeResult {
  std::string ProtocolVersion;
  ServerCapabilities Capabilities;
  ImplementationInfo ServerInfo;
  std::string Instructions;
};

struct Property {
  std::string Type;
  std::string Description;
  // The property's "items" schema, kept as it came, so array parameters can be
  // offered to the model with their element schema.
  std::optional<json> Items;
};

struct InputSchema {
  std::string Type;
  std::map<std::string, Property> Properties;
  std::vector<std::string> Required;
  bool AdditionalProperties = false;
};

struct Tool {
  std::string Name;
  std::string Description;
  ::tev::InputSchema InputSchema;
};

struct ListToolsResult {
  std::vector<Tool> Tools;
};

struct CallToolParams {
  std::string Name;
  json Arguments;  // an object, or null for none
};

struct ContentBlock {
  std::string Type;
  std::string Text;
};

struct CallToolResult {
  std::vector<ContentBlock> Content;
  bool IsError = false;
};

struct Resource {
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MimeType;
};

struct ListResourcesResult {
  std::vector<Resource> Resources;
};

struct SubscribeParams {
  std::string URI;
};

// Encoding: compact JSON, members in field order.
std::string Encode(const JSONRPCRequest& r);
std::string Encode(const CallToolParams& p);
std::string Encode(const SubscribeParams& p);
// The fixed "initialize" params of this client, offering protocolVersion.
std::string EncodeInitializeParams(std::string_view protocolVersion = kProtocolVersion);

// Decoding from an already parsed value (for "result" members) or from text.
// The overloads for a value the caller gives up move "result" and "params" out
// of it instead of copying them.
Status Decode(const json& j, JSONRPCResponse& out);
Status Decode(json&& j, JSONRPCResponse& out);
Status Decode(const json& j, JSONRPCNotification& out);
Status Decode(json&& j, JSONRPCNotification& out);
Status Decode(const json& j, InitializeResult& out);
Status Decode(const json& j, ListToolsResult& out);
Status Decode(const json& j, CallToolResult& out);
Status Decode(json&& j, CallToolResult& out);
Status Decode(const json& j, ListResourcesResult& out);

template <typename T>
Status DecodeText(std::string_view text, T& out) {
  auto parsed = ParseJSON(text);
  if (!parsed) return parsed.error();
  return Decode(*parsed, out);
}

// The id probe: what a reader learns from an incoming message before anything
// else is decoded.
struct IDProbe {
  enum Kind {
    kInvalid,      // not JSON, or JSON other than an object or null
    kNone,         // no "id", or "id": null: a notification
    kMatchable,    // a number, truncated toward zero into id
    kUnmatchable,  // a string, flag, object, list, or a number out of range
  };
  Kind kind = kInvalid;
  int64_t id = 0;
  ::tev::Error error;  // for kInvalid
};
IDProbe ProbeID(std::string_view text);
// The same for a message already parsed.
IDProbe ProbeParsedID(const json& message);

}  // namespace tev
