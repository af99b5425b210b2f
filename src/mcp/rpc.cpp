#include "mcp/rpc.h"

#include <algorithm>
#include <thread>

#include "base/format.h"

namespace tev {
namespace {

Error unparsedResponse(const Error& why) {
  return Error(ErrorKind::kProtocol, why.Wrap("failed to parse response").message());
}

bool hasMethod(const json& message) { return message.is_object() && message.contains("method"); }

using Clock = std::chrono::steady_clock;

// A bound as long as a setting allows would overflow the clock: far enough is never.
Clock::time_point after(std::chrono::nanoseconds d) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  return Clock::now() + std::min(d, kLongest);
}

// "600s" as the setting is written; a bound that is not whole seconds as a duration.
std::string wholeSeconds(std::chrono::nanoseconds d) {
  if (d.count() % 1000000000 == 0) return std::to_string(d.count() / 1000000000) + "s";
  return FormatDuration(d);
}

}  // namespace

std::string EncodeCancelledParams(int64_t id, std::string_view reason) {
  std::string out = "{\"requestId\":" + std::to_string(id) + ",\"reason\":";
  AppendJSONString(out, reason);
  out.push_back('}');
  return out;
}

Correlator::Correlator(Texts texts, std::chrono::nanoseconds responseTimeout, std::chrono::nanoseconds maxCallTime,
                       Answers answers)
    : texts_(std::move(texts)), timeout_(responseTimeout), maxCallTime_(maxCallTime), answers_(answers) {}

int64_t Correlator::NextID() {
  std::lock_guard<std::mutex> lock(idMu_);
  return ++idCounter_;
}

size_t Correlator::PendingCount() const {
  std::lock_guard<std::mutex> lock(pendingMu_);
  return pending_.size();
}

// The wait for the response restarts with each progress; the whole call's does not.
struct Correlator::Deadlines {
  std::chrono::nanoseconds idleSpan;
  Clock::time_point idle;
  Clock::time_point max = Clock::time_point::max();
};

namespace {

// What a send is given that nothing watches: its own transport ends it.
const DoneSignal& unwatched() {
  static const DoneSignal never;
  return never;
}

}  // namespace

Correlator::Woke Correlator::await(Pending& p, Deadlines& d, const DoneSignal& end,
                                   std::optional<Reply>* response) {
  for (;;) {
    Select sel;
    int gotEnd = sel.Done(end);
    int gotTimer = sel.After(std::min(d.idle, d.max) - Clock::now());
    std::optional<bool> touched;
    bool progressClosed = false;
    int gotProgress = p.progress ? sel.Recv(*p.progress, touched, progressClosed) : -1;
    bool closed = false;
    int gotResponse = response ? sel.Recv(p.response, *response, closed) : -1;
    int which = sel.Wait();
    if (which == gotProgress) {
      d.idle = after(d.idleSpan);
      continue;
    }
    if (which == gotEnd) return Woke::kEnd;
    if (which == gotTimer) return d.max <= d.idle ? Woke::kMaxTime : Woke::kIdle;
    if (which == gotResponse && *response) return Woke::kResponse;
    return Woke::kIdle;  // the slot never closes; nothing else can wake the wait
  }
}

Result<json> Correlator::decodeResponse(Reply response, const CallOptions& options) {
  if (options.replyBytes) *options.replyBytes = response.bytes;
  if (!response.message) return unparsedResponse(response.message.error());
  JSONRPCResponse resp;
  Status st = Decode(std::move(*response.message), resp);
  if (!st) return unparsedResponse(st.error());
  if (resp.Error)
    return Error("RPC error " + std::to_string(resp.Error->Code) + ": " + CutText(resp.Error->Message, kMaxQuotedBytes));
  if (!resp.Result) return json();
  return std::move(*resp.Result);
}

Error Correlator::timedOut(Woke why, int64_t id, const CallOptions& options) {
  // The server would carry on with work nobody waits for, and the model would
  // likely ask for it again.
  if (options.cancel) (void)Notify("notifications/cancelled", options.cancel, EncodeCancelledParams(id, "timeout"));
  if (why == Woke::kMaxTime)
    return Error(ErrorKind::kTimeout, "tool call exceeded TEV_MCP_MAX_CALL_TIME (" + wholeSeconds(maxCallTime_) + ")");
  return Error(ErrorKind::kTimeout, texts_.timeout);
}

Result<json> Correlator::Call(std::string_view method, const std::optional<std::string>& params,
                              const Sender& send, size_t* replyBytes) {
  CallOptions options;
  options.replyBytes = replyBytes;
  return Call(method, params, [&](const std::string& body, const DoneSignal&) { return send(body); }, options);
}

Result<json> Correlator::Call(std::string_view method, const std::optional<std::string>& params,
                              const WatchedSender& send, const CallOptions& options) {
  if (auto failed = failure()) return *failed;
  JSONRPCRequest req;
  req.ID = options.id ? *options.id : NextID();
  req.Method = std::string(method);
  req.Params = params;
  std::string body = Encode(req);

  // The entry exists before anything is sent: the answer may overtake the send's own reply.
  Slot slot = std::make_shared<Pending>();
  if (options.progress) slot->progress.emplace(1);
  slot->cancellable = static_cast<bool>(options.cancel);
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    pending_[req.ID] = slot;
  }
  struct Unregister {
    Correlator* s;
    int64_t id;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(s->pendingMu_);
      s->pending_.erase(id);
    }
  } unregister{this, req.ID};

  Deadlines d{timeout_, after(timeout_)};
  if (options.progress) d.max = after(maxCallTime_);

  std::optional<Woke> expired;  // by the watch over a send that lasts until the answer
  Status sent = OK();
  if (answers_ == Answers::kInSend && options.progress) {
    // The send is ended when the wait runs out, or the correlator ends.
    DoneSignal abandon;
    struct Abandoner {
      const DoneSignal& done;
      CallbackID id;
      ~Abandoner() { done.RemoveCallback(id); }
    } abandoner{done_, done_.OnClose([abandon] { abandon.Close(); })};
    DoneSignal sendEnded;
    std::thread watcher([&] {
      Woke woke = await(*slot, d, sendEnded, nullptr);
      if (woke == Woke::kIdle || woke == Woke::kMaxTime) {
        expired = woke;
        abandon.Close();
      }
    });
    struct Join {
      DoneSignal& ended;
      std::thread& t;
      ~Join() {
        ended.Close();
        t.join();
      }
    };
    slot->handedOver = true;
    {
      Join join{sendEnded, watcher};
      sent = send(body, abandon);
    }
  } else {
    sent = send(body, unwatched());
    slot->handedOver = sent.ok();
    // As it always was: the wait on a stream or a pipe counts from the end of its send.
    d.idle = after(timeout_);
  }
  // An answer that came in as the wait ran out still counts.
  if (expired) {
    if (auto early = slot->response.TryGet()) return decodeResponse(std::move(*early), options);
    return timedOut(*expired, req.ID, options);
  }
  if (!sent) {
    if (auto failed = failure()) return *failed;
    return sent.error();
  }

  std::optional<Reply> response;
  Woke woke = await(*slot, d, done_, &response);
  if (woke == Woke::kEnd) {
    // A response that came in just before the end still counts.
    response = slot->response.TryGet();
    if (!response) {
      if (auto failed = failure()) return *failed;
      return Error(ErrorKind::kCanceled, texts_.closed);
    }
  } else if (woke != Woke::kResponse) {
    return timedOut(woke, req.ID, options);
  }
  return decodeResponse(std::move(*response), options);
}

Status Correlator::Notify(std::string_view method, const Sender& send, const std::optional<std::string>& params) {
  JSONRPCRequest note;
  note.Method = std::string(method);
  note.Params = params;
  return send(Encode(note));
}

bool Correlator::Touch(const json& progressToken) {
  if (!progressToken.is_number_integer()) return false;
  std::lock_guard<std::mutex> lock(pendingMu_);
  auto it = pending_.find(progressToken.get<int64_t>());
  if (it == pending_.end() || !it->second->progress) return false;
  (void)it->second->progress->TryPut(true);
  return true;
}

std::vector<int64_t> Correlator::Cancellable() const {
  std::vector<int64_t> out;
  std::lock_guard<std::mutex> lock(pendingMu_);
  for (const auto& [id, slot] : pending_)
    if (slot->cancellable && slot->handedOver) out.push_back(id);
  return out;
}

Correlator::Routed Correlator::Route(std::string_view message, Error* invalid, std::optional<json>* out,
                                     const std::function<void()>& read) {
  json partial;
  auto parsed = ParseJSON(message, &partial);
  if (read) read();
  if (!parsed) {
    // A response whose id was read before the fault: without this its request
    // would wait out its whole time-out for an answer that already came.
    IDProbe probe = ProbeParsedID(partial);
    if (probe.kind == IDProbe::kMatchable && !hasMethod(partial)) {
      std::lock_guard<std::mutex> lock(pendingMu_);
      auto it = pending_.find(probe.id);
      if (it != pending_.end()) {
        it->second->response.TryPut(Reply{parsed.error(), message.size()});
        pending_.erase(it);
        return Routed::kDelivered;
      }
    }
    if (invalid) *invalid = parsed.error();
    return Routed::kInvalid;
  }
  return RouteParsed(std::move(*parsed), invalid, out, message.size());
}

Correlator::Routed Correlator::RouteParsed(json message, Error* invalid, std::optional<json>* rest, size_t bytes) {
  IDProbe probe = ProbeParsedID(message);
  switch (probe.kind) {
    case IDProbe::kInvalid:
      if (invalid) *invalid = probe.error;
      if (rest) *rest = std::move(message);
      return Routed::kInvalid;
    case IDProbe::kNone:
      if (rest) *rest = std::move(message);
      return Routed::kNotification;
    case IDProbe::kUnmatchable:
    case IDProbe::kMatchable:
      break;
  }
  // The peer's request may carry the id of one of ours: its shape decides, never its id.
  if (hasMethod(message)) {
    if (rest) *rest = std::move(message);
    return Routed::kRequest;
  }
  if (probe.kind == IDProbe::kUnmatchable) return Routed::kUnmatched;
  std::lock_guard<std::mutex> lock(pendingMu_);
  auto it = pending_.find(probe.id);
  if (it == pending_.end()) return Routed::kUnmatched;
  // The slot is empty: each entry leaves the table in the step that fills it.
  it->second->response.TryPut(Reply{std::move(message), bytes});
  pending_.erase(it);
  return Routed::kDelivered;
}

void Correlator::Close() { done_.Close(); }

void Correlator::Fail(Error why) {
  {
    std::lock_guard<std::mutex> lock(failMu_);
    if (failure_ || done_.IsClosed()) return;
    failure_ = std::move(why);
  }
  done_.Close();
}

std::optional<Error> Correlator::failure() const {
  std::lock_guard<std::mutex> lock(failMu_);
  return failure_;
}

}  // namespace tev
