#include "mcp/rpc.h"

#include "base/format.h"

namespace tev {
namespace {

Error unparsedResponse(const Error& why) {
  return Error(ErrorKind::kProtocol, why.Wrap("failed to parse response").message());
}

bool hasMethod(const json& message) { return message.is_object() && message.contains("method"); }

}  // namespace

Correlator::Correlator(Texts texts, std::chrono::nanoseconds responseTimeout)
    : texts_(std::move(texts)), timeout_(responseTimeout) {}

int64_t Correlator::NextID() {
  std::lock_guard<std::mutex> lock(idMu_);
  return ++idCounter_;
}

size_t Correlator::PendingCount() const {
  std::lock_guard<std::mutex> lock(pendingMu_);
  return pending_.size();
}

Result<json> Correlator::Call(std::string_view method, const std::optional<std::string>& params,
                              const std::function<Status(const std::string& body)>& send, size_t* replyBytes) {
  if (auto failed = failure()) return *failed;
  JSONRPCRequest req;
  req.ID = NextID();
  req.Method = std::string(method);
  req.Params = params;
  std::string body = Encode(req);

  // The entry exists before anything is sent: the answer may overtake the send's own reply.
  Slot slot = std::make_shared<Queue<Reply>>(1);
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

  Status sent = send(body);
  if (!sent) {
    if (auto failed = failure()) return *failed;
    return sent.error();
  }

  Select sel;
  std::optional<Reply> response;
  bool closed = false;
  int gotDone = sel.Done(done_);
  int gotTimer = sel.After(timeout_);
  sel.Recv(*slot, response, closed);
  int which = sel.Wait();
  if (which == gotDone) {
    // A response that came in just before the end still counts.
    response = slot->TryGet();
    if (!response) {
      if (auto failed = failure()) return *failed;
      return Error(ErrorKind::kCanceled, texts_.closed);
    }
  }
  if (which == gotTimer || !response) return Error(ErrorKind::kTimeout, texts_.timeout);

  if (replyBytes) *replyBytes = response->bytes;
  if (!response->message) return unparsedResponse(response->message.error());
  JSONRPCResponse resp;
  Status st = Decode(std::move(*response->message), resp);
  if (!st) return unparsedResponse(st.error());
  if (resp.Error)
    return Error("RPC error " + std::to_string(resp.Error->Code) + ": " + CutText(resp.Error->Message, kMaxQuotedBytes));
  if (!resp.Result) return json();
  return std::move(*resp.Result);
}

Status Correlator::Notify(std::string_view method, const std::function<Status(const std::string& body)>& send) {
  JSONRPCRequest note;
  note.Method = std::string(method);
  return send(Encode(note));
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
        it->second->TryPut(Reply{parsed.error(), message.size()});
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
  it->second->TryPut(Reply{std::move(message), bytes});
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
