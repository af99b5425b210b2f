// The MCP "2024-11-05" records this client speaks: written with members in field
// order, read leniently (unknown members ignored) but strictly by kind (a member
// of the wrong JSON kind fails the whole decode).
#pragma once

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

// A tool's input schema as the reduced form reads it. A "type" list is read as
// its first entry other than "null"; "" is a schema that names no type.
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
  bool AdditionalProperties = false;  // true, or a schema for them
  // The inputSchema as it came (null when absent), for a model given whole schemas.
  json Whole = nullptr;
};

struct Tool {
  std::string Name;
  std::string Description;
  ::tev::InputSchema InputSchema;
};

struct ListToolsResult {
  std::vector<Tool> Tools;
  std::string NextCursor;  // "" on the last page
};

struct CallToolParams {
  std::string Name;
  json Arguments;  // an object, or null for none
  std::optional<int64_t> ProgressToken;  // as "_meta": {"progressToken": ...}
};

// The "resource" of an embedded resource block: a text or a base64 blob.
struct EmbeddedResource {
  std::string URI;
  std::string MimeType;
  std::string Text;
  std::string Blob;
};

// One block of a tool's result; which members are set depends on Type ("text",
// "image", "audio", "resource", "resource_link" or one this client does not know).
struct ContentBlock {
  std::string Type;
  std::string Text;
  std::string Data;      // image, audio: base64, kept as it came
  std::string MimeType;  // image, audio, resource_link
  std::string URI;       // resource_link
  std::string Name;      // resource_link
  std::optional<EmbeddedResource> Resource;
};

struct CallToolResult {
  std::vector<ContentBlock> Content;
  json StructuredContent;  // an object, or null when absent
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
  std::string NextCursor;  // "" on the last page
};

struct SubscribeParams {
  std::string URI;
};

struct ReadResourceParams {
  std::string URI;
};

// One entry of a read resource: a text or a base64 blob.
struct ResourceContents {
  std::string URI;
  std::string MimeType;
  std::string Text;
  std::string Blob;
  bool HasText = false;  // a "text" member was there, an empty one included
};

struct ReadResourceResult {
  std::vector<ResourceContents> Contents;
};

// Encoding: compact JSON, members in field order.
std::string Encode(const CallToolParams& p);
std::string Encode(const SubscribeParams& p);
std::string Encode(const ReadResourceParams& p);
// The params of a list request for the page after cursor: {"cursor":...}.
std::string EncodeCursorParams(std::string_view cursor);
// The fixed params of this client's initialize request, offering protocolVersion.
std::string EncodeInitializeParams(std::string_view protocolVersion = kProtocolVersion);

// Decoding from an already parsed "result" value; the overload for a value the
// caller gives up moves the texts out of it. An input schema fails a tool list
// only where it is not JSON Schema at all: a schema that is neither an object
// nor true/false, or a "type", "description", "properties", "required" or
// "additionalProperties" of a kind JSON Schema does not allow.
Status Decode(const json& j, InitializeResult& out);
Status Decode(const json& j, ListToolsResult& out);
Status Decode(json&& j, ListToolsResult& out);
Status Decode(const json& j, CallToolResult& out);
Status Decode(json&& j, CallToolResult& out);
Status Decode(const json& j, ListResourcesResult& out);
Status Decode(const json& j, ReadResourceResult& out);
Status Decode(json&& j, ReadResourceResult& out);

}  // namespace tev
