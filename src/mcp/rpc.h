// JSON-RPC request/response correlation under every transport: ids, the pending
// table of one-slot queues, the done signal and the response time-out. The
// protocol client calls through it; a transport routes what it reads into it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "mcp/jsonrpc.h"
#include "base/result.h"
#include "base/sync.h"

namespace tev {

// The longest a call kept alive by progress may last, unless a transport is told otherwise.
inline constexpr std::chrono::seconds kDefaultMaxCallTime{600};

// Where a transport's answer to a request arrives: after its send returns (on a
// stream or a pipe), or within the send itself (the reply of its own POST).
enum class Answers { kAfterSend, kInSend };

// The params of notifications/cancelled for the request id.
std::string EncodeCancelledParams(int64_t id, std::string_view reason);

class Correlator {
 public:
  struct Texts {
    std::string closed;   // a waiting request ended by Close
    std::string timeout;  // no response in time
  };

  using Sender = std::function<Status(const std::string& body)>;
  // A send that is ended early, when it lasts until the answer, by abandon:
  // closed once the call has waited out its time or the correlator ends.
  using WatchedSender = std::function<Status(const std::string& body, const DoneSignal& abandon)>;

  struct CallOptions {
    // The request's id when the caller took it from NextID (to name it in params).
    std::optional<int64_t> id;
    // Progress naming the id (Touch) restarts the wait for the response, and the
    // whole call is bounded by the max call time however it progresses.
    bool progress = false;
    // Sends notifications/cancelled after a time-out; unset where none may go
    // (initialize).
    Sender cancel;
    // When given, gets the size of the response as it was read.
    size_t* replyBytes = nullptr;
  };

  Correlator(Texts texts, std::chrono::nanoseconds responseTimeout,
             std::chrono::nanoseconds maxCallTime = kDefaultMaxCallTime, Answers answers = Answers::kAfterSend);
  Correlator(const Correlator&) = delete;
  Correlator& operator=(const Correlator&) = delete;

  // Sends one request and waits for its response. send gets the encoded request
  // (no line end) and returns the transport's error, which is passed on unchanged
  // unless the correlator failed meanwhile (then the failure is the error).
  // On success: the response's "result" member (null when absent or null).
  // Errors: texts.closed (kCanceled), texts.timeout (kTimeout), Fail's error,
  // "failed to parse response: %w" (kProtocol), "RPC error %d: %s".
  // replyBytes, when given, gets the size of the response as it was read.
  Result<json> Call(std::string_view method, const std::optional<std::string>& params, const Sender& send,
                    size_t* replyBytes = nullptr);
  // The same with the options above. A call past its max call time fails with
  // "tool call exceeded TEV_MCP_MAX_CALL_TIME (%s)" (kTimeout). After either
  // time-out, options.cancel gets notifications/cancelled with reason "timeout".
  Result<json> Call(std::string_view method, const std::optional<std::string>& params, const WatchedSender& send,
                    const CallOptions& options);

  // Sends a notification (no id, nothing awaited), with params when given.
  Status Notify(std::string_view method, const Sender& send, const std::optional<std::string>& params = {});

  // A progress notification's token: restarts the wait of the call with progress
  // whose id it is. False when no such call waits.
  bool Touch(const json& progressToken);
  // The calls waiting now that may be cancelled and that the peer may have (a
  // send still under way has handed nothing over, unless it lasts until the
  // answer), for those a shutdown abandons.
  std::vector<int64_t> Cancellable() const;

  enum class Routed {
    kDelivered,     // handed to the request that waited for it
    kUnmatched,     // a response no request waits for (or an unmatchable id): dropped
    kNotification,  // no id: the transport decides
    kRequest,       // a method and an id: the peer's own request, whatever its id
    kInvalid,       // not a JSON object: the transport decides; error says why
  };
  // Reader side: the shape first (a message with a method is never a response),
  // then the id probe and the hand-over under the table's lock. A message that
  // does not parse but whose id was read before the fault (and no method with it)
  // goes to the request waiting for that id, which fails with "failed to parse
  // response: %w". For a notification, a request or an invalid message, parsed
  // receives the parsed value
  // (left empty when the text is not JSON), so that nobody parses it again.
  // read, when given, runs once the text is read and before anything is handed
  // over: a reader can give a large message's buffer back before the request
  // it answers goes on with the result.
  Routed Route(std::string_view message, Error* invalid = nullptr, std::optional<json>* parsed = nullptr,
               const std::function<void()>& read = {});
  // The same for a message the transport has parsed already; rest as parsed above,
  // bytes its size as read (0: unknown).
  Routed RouteParsed(json message, Error* invalid = nullptr, std::optional<json>* rest = nullptr, size_t bytes = 0);

  // Wakes every waiting request with texts.closed; repeatable.
  void Close();
  // Ends the correlator for good because the peer is gone: every waiting request
  // and every later one fails with why. Nothing once closed or failed already.
  void Fail(Error why);
  bool IsClosed() const { return done_.IsClosed(); }
  const DoneSignal& Done() const { return done_; }

  int64_t NextID();
  size_t PendingCount() const;
  std::chrono::nanoseconds MaxCallTime() const { return maxCallTime_; }

 private:
  // The reader hands over the message it already parsed, so it is parsed once;
  // or why it could not be parsed, when its id could still be read.
  struct Reply {
    Result<json> message;
    size_t bytes = 0;  // as it was read; 0 when unknown
  };
  struct Pending {
    Queue<Reply> response{1};
    // Raised by Touch; one raised and not yet seen stands for any number. Only
    // for a call with progress, so that the others cost what they always did.
    std::optional<Queue<bool>> progress;
    bool cancellable = false;
    // The peer may have the request: its send is over, or is the whole exchange.
    std::atomic<bool> handedOver{false};
  };
  using Slot = std::shared_ptr<Pending>;

  // How a wait on one call ended.
  enum class Woke { kEnd, kResponse, kIdle, kMaxTime };
  struct Deadlines;
  Woke await(Pending& p, Deadlines& d, const DoneSignal& end, std::optional<Reply>* response);
  Result<json> decodeResponse(Reply response, const CallOptions& options);
  Error timedOut(Woke why, int64_t id, const CallOptions& options);

  Texts texts_;
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds maxCallTime_;
  Answers answers_;
  DoneSignal done_;
  std::optional<Error> failure() const;

  mutable std::mutex failMu_;
  std::optional<Error> failure_;

  std::mutex idMu_;
  int64_t idCounter_ = 0;

  mutable std::mutex pendingMu_;
  std::map<int64_t, Slot> pending_;
};

// Decodes a "result" value into a record: "failed to parse result: %w" (kProtocol). A
// result given up (an rvalue) is decoded by moving its texts where the record
// has a Decode for that.
template <typename J, typename T>
Status DecodeResult(J&& result, T& out) {
  if (result.is_null()) return OK();
  Status st = Decode(std::forward<J>(result), out);
  if (!st) return Error(ErrorKind::kProtocol, st.error().Wrap("failed to parse result").message());
  return OK();
}

// A request's reply decoded into a record, or the first error on the way.
template <typename T>
Result<T> DecodeReply(const Result<json>& reply) {
  if (!reply) return reply.error();
  T out;
  if (Status st = DecodeResult(*reply, out); !st) return st.error();
  return out;
}

// The same for a reply nobody reads afterwards: large texts are moved out of it.
template <typename T>
Result<T> DecodeReply(Result<json>&& reply) {
  if (!reply) return reply.error();
  T out;
  if (Status st = DecodeResult(std::move(*reply), out); !st) return st.error();
  return out;
}

}  // namespace tev
