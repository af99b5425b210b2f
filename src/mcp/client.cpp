#include "mcp/client.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/side_by_side.h"

namespace tev {
namespace {

// How much of a cursor from outside an error quotes.
constexpr size_t kMaxLoggedCursorBytes = 256;

}  // namespace

MCPClient::MCPClient(std::unique_ptr<Transport> transport, Notices notices) : transport_(std::move(transport)) {
  if (notices == Notices::kQueue) {
    notifications_ = std::make_shared<NotificationQueue>(SIZE_MAX, kMaxWaitingNotificationBytes,
                                                         [](const StreamNotification& n) { return n.Bytes; });
  }
  transport_->Attach(this);
}

MCPClient::~MCPClient() {
  (void)transport_->Close();
  stopAnswering();
}

Status MCPClient::Connect() { return transport_->Start(); }

Status MCPClient::Close() {
  cancelAbandoned();
  return transport_->Close();
}

// Before the transport closes: a stdio child must read these before its input ends.
void MCPClient::cancelAbandoned() {
  Correlator& rpc = transport_->correlator();
  if (rpc.IsClosed()) return;
  const auto deadline = std::chrono::steady_clock::now() + kShutdownCancelBound;
  for (int64_t id : rpc.Cancellable()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    (void)rpc.Notify(
        "notifications/cancelled",
        [&](const std::string& body) { return transport_->SendWithin(body, Outgoing::kNotification, left, nullptr); },
        EncodeCancelledParams(id, "shutdown"));
  }
}

std::function<Status(const std::string&)> MCPClient::sender(Outgoing kind) {
  return [this, kind](const std::string& body) { return transport_->Send(body, kind); };
}

Result<InitializeResult> MCPClient::Initialize() {
  std::lock_guard<std::mutex> lock(initMu_);
  return initialize();
}

Result<InitializeResult> MCPClient::initialize() {
  Correlator& rpc = transport_->correlator();
  auto out = DecodeReply<InitializeResult>(
      rpc.Call("initialize", EncodeInitializeParams(transport_->OfferedVersion()), sender(Outgoing::kInitialize)));
  if (!out) return out.error();
  if (Status accepted = transport_->Accept(*out); !accepted) return accepted.error();
  sessions_++;
  // Not awaited: the server answers nothing, and a failure here changes nothing;
  // servers may refuse other requests until they have it.
  (void)rpc.Notify("notifications/initialized", sender(Outgoing::kNotification));
  return out;
}

Status MCPClient::renew(uint64_t expired) {
  std::lock_guard<std::mutex> lock(initMu_);
  // Another request may have opened the new session meanwhile.
  if (sessions_ != expired) return OK();
  auto init = initialize();
  if (!init) return init.error();
  return OK();
}

// Requests waited for side by side are still sent one after another in their
// list order, so that the peer sees them, ids and all, as it would one at a time.
class MCPClient::SendTurns {
 public:
  // Bounded by the sends before turn i, each bounded by its transport.
  void Await(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return next_ == i; });
  }
  void Pass(size_t i) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      next_ = i + 1;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;
};

// Holds a request's turn from before its id is taken until its send is over, or
// until it ends unsent. A send that finds the session expired keeps it through
// the renewal, so that the requests after it go to the new session.
class MCPClient::InTurn {
 public:
  explicit InTurn(const Turn* turn) : turn_(turn) {
    if (turn_) turn_->turns->Await(turn_->index);
  }
  InTurn(const InTurn&) = delete;
  InTurn& operator=(const InTurn&) = delete;
  ~InTurn() { Pass(); }
  void Pass() {
    if (!turn_) return;
    const Turn* t = std::exchange(turn_, nullptr);
    t->turns->Pass(t->index);
  }

 private:
  const Turn* turn_;
};

Result<json> MCPClient::request(std::string_view method, const std::optional<std::string>& params,
                                size_t* replyBytes, const Turn* turn) {
  return request(method, [&](int64_t) { return params; }, Progress::kNone, replyBytes, turn);
}

Result<json> MCPClient::request(std::string_view method, const ParamsFor& params, Progress progress,
                                size_t* replyBytes, const Turn* turn) {
  InTurn inTurn(turn);
  const uint64_t session = sessions_;
  auto result = callOnce(method, params, progress, replyBytes, inTurn);
  if (result || result.error().kind() != ErrorKind::kSessionExpired) return result;
  // The server has forgotten the session (restarted, or ended it for being idle):
  // a new one, and this request once more.
  if (Status renewed = renew(session); !renewed) return renewed.error().Wrap("session expired");
  return callOnce(method, params, progress, replyBytes, inTurn);
}

namespace {

// The correlator's bound ends a long exchange first, with its clearer error.
constexpr std::chrono::seconds kExchangeMargin{1};

}  // namespace

Result<json> MCPClient::callOnce(std::string_view method, const ParamsFor& params, Progress progress,
                                 size_t* replyBytes, InTurn& turn) {
  Correlator& rpc = transport_->correlator();
  Correlator::CallOptions options;
  options.id = rpc.NextID();
  options.progress = progress == Progress::kKeepsAlive;
  options.replyBytes = replyBytes;
  options.cancel = [this](const std::string& body) {
    return transport_->SendWithin(body, Outgoing::kNotification, kCancelSendBound, nullptr);
  };
  // A call kept alive by progress may outlast the transport's own exchange
  // time-out; only its max call time bounds it.
  const auto exchange = rpc.MaxCallTime() + std::min<std::chrono::nanoseconds>(
                                                 kExchangeMargin, std::chrono::nanoseconds::max() - rpc.MaxCallTime());
  auto send = [&](const std::string& body, const DoneSignal& abandon) {
    if (!options.progress) {
      Status sent = transport_->Send(body, Outgoing::kRequest);
      if (sent || sent.error().kind() != ErrorKind::kSessionExpired) turn.Pass();
      return sent;
    }
    return transport_->SendWithin(body, Outgoing::kRequest, exchange, &abandon);
  };
  return rpc.Call(method, params(*options.id), send, options);
}

template <typename Page, typename Item>
Result<std::vector<Item>> MCPClient::listAll(std::string_view method, std::vector<Item> Page::*items,
                                             const ListBounds& bounds) {
  std::vector<Item> all;
  std::set<std::string> seen;
  std::optional<std::string> params;  // none for the first page, as servers without pages expect
  size_t bytes = 0;
  for (size_t pages = 1;; pages++) {
    size_t replyBytes = 0;
    auto reply = request(method, params, &replyBytes);
    if (!reply) return reply.error();
    bytes += replyBytes;
    if (bytes > bounds.bytes)
      return Error("MCP server '" + transport_->Name() + "' lists more than " + std::to_string(bounds.bytes >> 20) +
                   " MiB of " + bounds.noun);
    // Counted before decoding: a list far over the bound costs no records.
    auto listed = reply->find(bounds.member);
    if (listed != reply->end() && listed->is_array() && all.size() + listed->size() > bounds.items)
      return Error("MCP server '" + transport_->Name() + "' lists more than " + std::to_string(bounds.items) + " " +
                   bounds.noun);
    auto page = DecodeReply<Page>(std::move(reply));
    if (!page) return page.error();
    std::vector<Item>& got = (*page).*items;
    if (all.empty()) {
      all = std::move(got);
    } else {
      all.insert(all.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    }
    if (page->NextCursor.empty()) return all;
    // A server that hands out a cursor again would be listed for ever.
    if (!seen.insert(page->NextCursor).second)
      return Error(ErrorKind::kProtocol, "MCP server '" + transport_->Name() + "' gave cursor \"" +
                                             CutText(page->NextCursor, kMaxLoggedCursorBytes) + "\" of " +
                                             std::string(method) + " a second time");
    if (pages == kMaxListPages)
      return Error(ErrorKind::kProtocol, "MCP server '" + transport_->Name() + "' has more than " +
                                             std::to_string(kMaxListPages) + " pages of " + std::string(method));
    params = EncodeCursorParams(page->NextCursor);
  }
}

Result<std::vector<Tool>> MCPClient::ListTools() {
  return listAll("tools/list", &ListToolsResult::Tools,
                 ListBounds{"tools", "tools", kMaxListedTools, kMaxListedToolBytes});
}

Result<CallToolResult> MCPClient::CallTool(const std::string& name, const json& arguments) {
  CallToolParams params;
  params.Name = name;
  params.Arguments = arguments;
  auto encode = [&](int64_t id) -> std::optional<std::string> {
    params.ProgressToken = id;
    return Encode(params);
  };
  return DecodeReply<CallToolResult>(request("tools/call", encode, Progress::kKeepsAlive));
}

Result<std::vector<Resource>> MCPClient::ListResources() {
  return listAll("resources/list", &ListResourcesResult::Resources, ListBounds{"resources", "resources"});
}

Status MCPClient::SubscribeResource(const std::string& uri) { return subscribe(uri, nullptr); }

Status MCPClient::subscribe(const std::string& uri, const Turn* turn) {
  SubscribeParams params;
  params.URI = uri;
  auto result = request("resources/subscribe", Encode(params), nullptr, turn);
  if (!result) return result.error();
  return OK();
}

void MCPClient::SubscribeResources(const std::vector<std::string>& uris,
                                   const std::function<void(size_t i, const Status& status)>& done) {
  SendTurns turns;
  std::vector<Status> results(uris.size());
  RunSideBySide(
      uris.size(), kMaxSubscriptionsInFlight,
      [&](size_t i) {
        // RunSideBySide hands out the jobs in order, so the one before this turn
        // is always under way.
        Turn turn{&turns, i};
        results[i] = subscribe(uris[i], &turn);
      },
      [&](size_t i) { done(i, results[i]); });
}

Result<ReadResourceResult> MCPClient::ReadResource(const std::string& uri) {
  ReadResourceParams params;
  params.URI = uri;
  return DecodeReply<ReadResourceResult>(request("resources/read", Encode(params)));
}

void MCPClient::OnToolsChanged(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(hookMu_);
  toolsChanged_ = std::move(hook);
}

namespace {

bool isMethod(const json& message, std::string_view name) {
  if (!message.is_object()) return false;
  auto method = message.find("method");
  return method != message.end() && method->is_string() && method->get_ref<const std::string&>() == name;
}

// The token of a notifications/progress, or nullptr for any other message.
const json* progressToken(const json& message) {
  if (!isMethod(message, "notifications/progress")) return nullptr;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return nullptr;
  auto token = params->find("progressToken");
  return token == params->end() ? nullptr : &*token;
}

}  // namespace

void MCPClient::Take(StreamNotification item) {
  // Progress only keeps its call waiting; nobody else reads it.
  if (const json* token = progressToken(item.Message)) {
    (void)transport_->correlator().Touch(*token);
    return;
  }
  if (isMethod(item.Message, "notifications/tools/list_changed")) {
    std::lock_guard<std::mutex> lock(hookMu_);
    if (toolsChanged_) toolsChanged_();
    return;
  }
  if (!notifications_) return;
  TakeResourceUpdate(item);
  if (notifications_->TryPut(std::move(item))) return;
  // A marker weighs nothing, so it always fits.
  if (drops_->Drop()) {
    StreamNotification marker;
    marker.Drops = drops_;
    (void)notifications_->TryPut(std::move(marker));
  }
}

void MCPClient::End() {
  // A run of drops has its marker waiting already.
  if (notifications_) notifications_->Close();
}

namespace {

// How much of a request's method a log line quotes.
constexpr size_t kMaxLoggedMethodBytes = 128;

}  // namespace

void MCPClient::Request(json message) {
  Answer a;
  auto method = message.find("method");
  if (method != message.end() && method->is_string()) a.method = method->get<std::string>();
  const json& id = message["id"];
  // We declare the roots capability but offer no roots.
  if (a.method == "ping") {
    a.body = EncodeResultAnswer(id, "{}");
  } else if (a.method == "roots/list") {
    a.body = EncodeResultAnswer(id, R"({"roots":[]})");
  } else {
    a.body = EncodeErrorAnswer(id, -32601, "Method not found");
  }
  a.method = CutText(a.method, kMaxLoggedMethodBytes);
  std::lock_guard<std::mutex> lock(answererMu_);
  if (!answering_) return;
  if (!answerer_.joinable()) answerer_ = std::thread([this] { answerRequests(); });
  std::string logged = a.method;
  if (!answers_.TryPut(std::move(a)))
    Log("Warning: Failed to answer request '" + logged + "' of MCP server '" + transport_->Name() +
        "': more than " + std::to_string(kMaxWaitingAnswers) + " answers waiting");
}

void MCPClient::answerRequests() {
  for (;;) {
    std::optional<Answer> a;
    bool closed = false;
    Select sel;
    sel.Recv(answers_, a, closed);
    sel.Wait();
    if (!a) return;
    Status sent = transport_->Send(a->body, Outgoing::kResponse);
    // Once the peer is gone or the client closed, that is said elsewhere.
    if (!sent && !transport_->correlator().IsClosed())
      Log("Warning: Failed to answer request '" + a->method + "' of MCP server '" + transport_->Name() +
          "': " + sent.error().message());
  }
}

void MCPClient::stopAnswering() {
  std::thread answerer;
  {
    std::lock_guard<std::mutex> lock(answererMu_);
    answering_ = false;
    answers_.Close();
    answerer = std::move(answerer_);
  }
  if (answerer.joinable()) answerer.join();
}

}  // namespace tev
