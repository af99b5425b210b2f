// JSON-RPC 2.0 envelopes: requests written with members in field order,
// responses and notifications read leniently (unknown members ignored) but
// strictly by kind, and the id probe a reader runs on every incoming message.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tev {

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

// A resource update notification's two parts the agent reads.
struct ResourceUpdate {
  std::string URI;   // "" unless a string
  std::string Text;  // of its contents; "" unless a string
  // The standard shape, a uri without contents: the text is to be read from the server.
  bool NeedsRead = false;
};

// Notifications dropped because the hand-over was full, counted by the readers
// that drop them and told by a marker item that waits in the hand-over: it is
// put in at the first drop of a run and read once it is taken, so a run is
// told as soon as the consumer has caught up, whether or not more follows.
class DropTally {
 public:
  // Reader side: counts one drop; true when a marker is to be put in for it.
  bool Drop() {
    count_.fetch_add(1);
    return !marked_.exchange(true);
  }
  // Consumer side, on taking the marker: the drops counted so far, which it
  // resets. A drop that races with this is either counted here or puts in a
  // new marker (whose count may then be 0), so none is lost or told twice.
  size_t Take() {
    marked_.store(false);
    return count_.exchange(0);
  }

 private:
  std::atomic<size_t> count_{0};
  std::atomic<bool> marked_{false};
};

// A message that is not a response, parsed once by its reader and handed to
// the client's notification queue.
struct StreamNotification {
  json Message;                  // the parsed message (null when it is not JSON, or taken as Update)
  std::optional<ResourceUpdate> Update;  // a well-formed resource update, taken out of its message
  std::optional<Error> Invalid;  // the parser's error when the text is not JSON
  size_t Bytes = 0;              // what it weighs in the hand-over
  // Set on a marker of drops only, which carries nothing else and weighs nothing.
  std::shared_ptr<DropTally> Drops;
};

// The record for one message text, parsed, a resource update taken out of it.
StreamNotification ParseStreamNotification(std::string_view text);

// Moves a well-formed resource update notification (one that decodes as a
// JSONRPCNotification, with params and contents as objects, or params with a
// string uri and no contents, then NeedsRead) out of its parsed
// message into Update. The reader does this before the hand-over, because the tree of
// a message freed on another thread than the one that built it costs several
// times its parse. Any other message is left as it is.
void TakeResourceUpdate(StreamNotification& item);

// Encoding: compact JSON, members in field order.
std::string Encode(const JSONRPCRequest& r);
// Answers to a request of the peer: its id written back as it came, then the
// result (already encoded) or the error.
std::string EncodeResultAnswer(const json& id, std::string_view result);
std::string EncodeErrorAnswer(const json& id, int64_t code, std::string_view message);

// The overloads for a value the caller gives up move "result" and "params" out
// of it instead of copying them.
Status Decode(const json& j, JSONRPCResponse& out);
Status Decode(json&& j, JSONRPCResponse& out);
Status Decode(const json& j, JSONRPCNotification& out);
Status Decode(json&& j, JSONRPCNotification& out);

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
