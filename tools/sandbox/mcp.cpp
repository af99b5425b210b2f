/*
 * Serves JSON-RPC over server-sent events: a client holds one long GET stream open and posts its
 * messages separately, and the answers come back on the stream. OpenStream checks the bearer
 * token, registers a Session and sends the endpoint address as the first frame. PostMessage finds
 * that session by id, runs the message through Handle and dispatch, and queues the reply with
 * Push. The stream's thread sleeps in Wait until frames, a close, a hang-up or the idle limit
 * wakes it. Publish queues change notices for subscribed sessions the same way. The server's lock
 * guards the session map, and each session's own lock guards its queue.
 */
#include "mcp.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "tools.h"

namespace tev::sandbox {
namespace {

// JSON-RPC 2.0 error codes. Handle takes an Answer whose code is 0 as success, so a failure needs
// a nonzero code.
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

struct ResourceInfo {
  ChangeKind kind;
  const char* uri;
  const char* name;
  const char* description;
};

// Read in both directions: KnownResource checks a client's uri against it, and ResourceURI turns a
// change kind into the uri to notify. A kind without a row here is never published.
const ResourceInfo kResources[] = {
    {ChangeKind::TaskCreated, "tev://events/taskCreated", "Task created", "A task was created; the data is the task"},
    {ChangeKind::TaskUpdated, "tev://events/taskUpdated", "Task updated",
     "A task changed; the data is the task as it is now"},
    {ChangeKind::TaskDeleted, "tev://events/taskDeleted", "Task deleted",
     "A task was deleted; the data is the task as it was"},
    {ChangeKind::MessageAdded, "tev://events/messageAdded", "Message added",
     "A message was sent; the data is the message"},
};

bool KnownResource(const std::string& uri) {
  for (const auto& r : kResources)
    if (uri == r.uri) return true;
  return false;
}

Json RpcResponse(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json RpcError(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

// Wraps a message as one server-sent event; the blank line at the end is what makes the client
// deliver it.
std::string MessageFrame(const Json& message) { return "event: message\ndata: " + Dump(message) + "\n\n"; }

void PlainText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

// Adds a token without touching the user's earlier ones, so several tokens can map to the same
// user.
std::string TokenTable::Issue(const std::string& userId) {
  std::string token = RandomHex(24);
  std::lock_guard<std::mutex> lock(mu_);
  users_[token] = userId;
  return token;
}

std::optional<std::string> TokenTable::UserFor(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(token);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

// Returns the token, or an empty string when the header is missing, has another scheme or holds
// only spaces after it. The scheme matches in any letter case. For "Bearer abc " the token starts
// at 7 and the last non-blank is at 9, so 9 - 7 + 1 = 3 characters, "abc", are returned.
std::string BearerToken(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() < 7) return "";
  std::string scheme = h.substr(0, 7);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer ") return "";
  size_t start = h.find_first_not_of(' ', 7);
  if (start == std::string::npos) return "";
  size_t end = h.find_last_not_of(" \t");
  return h.substr(start, end - start + 1);
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far and leaves the source at -1, so that only one of the two
// closes the moved one. Without the self check, moving an object onto itself would close its
// descriptor and lose it.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

namespace {

// Per thread, because connections are served on several threads at once; -1 means this thread is
// not serving one.
thread_local socket_t currentConnection = -1;

}  // namespace

// httplib keeps its own connection handling private and hands handlers no
// socket; its exported implementation is called by its symbol's name.
bool httplibProcessAndCloseSocket(httplib::Server* server, socket_t sock) __asm__(
    "_ZN7httplib6Server24process_and_close_socketEi");

bool ConnectionServer::process_and_close_socket(socket_t sock) {
  currentConnection = sock;
  bool served = httplibProcessAndCloseSocket(this, sock);
  // Cleared because the thread may go on to other work, and the socket's number can be reused once
  // it is closed.
  currentConnection = -1;
  return served;
}

int ConnectionFd() { return currentConnection; }

Session::Session(std::string id, std::string userId, size_t maxFrames)
    : id_(std::move(id)), userId_(std::move(userId)), maxFrames_(maxFrames), wake_(::eventfd(0, EFD_CLOEXEC)) {}

void Session::wake() {
  uint64_t one = 1;
  // A full counter still wakes the writer, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

// Queues a frame for the stream's writer and returns false if the session is closed. A full queue
// closes the session and drops what was queued: with maxFrames_ at 2, a third frame arriving
// before the writer has taken the first two ends the stream. This bounds the memory a slow reader
// can hold.
bool Session::Push(std::string frame) {
  bool accepted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    if (frames_.size() >= maxFrames_) {
      closed_ = true;
      frames_.clear();
    } else {
      frames_.push_back(std::move(frame));
    }
    accepted = !closed_;
  }
  // Also needed after an overflow, so that the writer wakes and sees closed_. Done after
  // unlocking, so the woken thread does not run straight into the held lock.
  wake();
  return accepted;
}

void Session::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  wake();
}

// Blocks the stream's thread until there is something to do, and on Frames fills out with every
// queued frame joined in order. Other results leave out untouched. A clientFd of -1 is allowed:
// poll skips negative descriptors, so a hang-up is then not reported here.
Session::Wake Session::Wait(std::chrono::milliseconds idle, std::string& out, int clientFd) {
  // Fixed once, so that wake-ups which bring no frames do not put off the idle result. With an
  // idle of 15000 ms and such a wake-up after 4000 ms, the next poll waits about 11000 ms.
  auto deadline = std::chrono::steady_clock::now() + idle;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Frames queued before a close are still delivered, so a response is not lost.
      if (!frames_.empty()) {
        out.clear();
        for (auto& f : frames_) out += f;
        frames_.clear();
        // The eventfd counter stays set here, so the next call's poll may return at once, find
        // nothing queued and go round again with the time left.
        return Wake::Frames;
      }
      if (closed_) return Wake::Closed;
    }
    // A wake-up after the check above leaves the counter set, so poll returns at once.
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {clientFd, POLLRDHUP, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
    // An interrupted poll leaves both revents at 0, so the loop simply checks the queue again and
    // waits out the remainder.
    if (n < 0 && errno != EINTR) return Wake::Closed;
    if (n == 0) return Wake::Idle;
    if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) return Wake::ClientGone;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      // Resets the counter to zero; otherwise poll would keep returning at once. One read covers
      // several pushes, since the loop then takes the whole queue.
      [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
    }
  }
}

void Session::Subscribe(const std::string& uri) {
  std::lock_guard<std::mutex> lock(mu_);
  subscriptions_.insert(uri);
}

void Session::Unsubscribe(const std::string& uri) {
  std::lock_guard<std::mutex> lock(mu_);
  subscriptions_.erase(uri);
}

bool Session::IsSubscribed(const std::string& uri) const {
  std::lock_guard<std::mutex> lock(mu_);
  return subscriptions_.count(uri) > 0;
}

McpServer::McpServer(Store& store, TokenTable& tokens, LogFn log, McpOptions options)
    : store_(store), tokens_(tokens), log_(std::move(log)), options_(options) {}

Json McpServer::Resources() {
  Json list = Json::array();
  for (const auto& r : kResources)
    list.push_back(Json{{"uri", r.uri}, {"name", r.name}, {"description", r.description}, {"mimeType", "application/json"}});
  return list;
}

std::string McpServer::ResourceURI(ChangeKind kind) {
  for (const auto& r : kResources)
    if (r.kind == kind) return r.uri;
  return "";
}

std::shared_ptr<Session> McpServer::find(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Compares the pointer as well as the id, so only this very session is erased. Finding nothing is
// normal after DropStreams has emptied the map.
void McpServer::remove(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(s->id());
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
}

size_t McpServer::StreamCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

void McpServer::OpenStream(const httplib::Request& req, httplib::Response& res) {
  auto user = tokens_.UserFor(BearerToken(req));
  if (!user) {
    res.set_header("WWW-Authenticate", "Bearer");
    PlainText(res, 401, "unauthorized: send \"Authorization: Bearer <token>\" with a token from login");
    log_("stream refused: no valid bearer token");
    return;
  }
  auto session = std::make_shared<Session>(RandomHex(16), *user, options_.maxQueuedFrames);
  if (!session->ok()) {
    PlainText(res, 503, "cannot open a stream: no descriptor for it");
    log_("stream refused: eventfd failed");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tested under the same lock that Shutdown sets it under, so a new session is either refused
    // here or already in the map when DropStreams empties it.
    if (stopping_) {
      PlainText(res, 503, "the sandbox is stopping");
      return;
    }
    sessions_[session->id()] = session;
  }
  // The client learns its session id from this frame, so it cannot post or subscribe before it,
  // and no notice can be queued ahead of it.
  session->Push("event: endpoint\ndata: /mcp/message?sessionId=" + session->id() + "\n\n");
  log_("stream opened: session " + session->id() + " for " + *user);

  res.set_header("Cache-Control", "no-cache");
  const auto idle = options_.keepAlive;
  // Without it a client that hangs up is only noticed by the next ping.
  const int clientFd = ConnectionFd();
  res.set_chunked_content_provider(
      "text/event-stream",
      [session, idle, clientFd](size_t, httplib::DataSink& sink) {
        std::string frames;
        switch (session->Wait(idle, frames, clientFd)) {
          case Session::Wake::Frames:
            return sink.write(frames.data(), frames.size());
          case Session::Wake::Idle:
            // Writing is also how a client that went away is noticed.
            return sink.write(": ping\n\n", 8);
          case Session::Wake::Closed:
            // Ends the chunked body properly, whereas returning false, as for a client that has
            // gone, breaks the connection off.
            sink.done();
            return true;
          case Session::Wake::ClientGone:
            return false;
        }
        return false;
      },
      [this, session](bool) {
        // Closed before removal because a PostMessage may still hold the session; its Push then
        // fails and it answers 410 instead of queueing a reply nobody will read.
        session->Close();
        remove(session);
        log_("stream closed: session " + session->id());
      });
}

// Answers the POST itself with only a status; the JSON-RPC reply travels on the session's stream.
// The token must belong to the user who opened the session, so knowing a session id is not enough.
// No map lock is held while the message is handled, so a long tool call does not hold up Publish.
void McpServer::PostMessage(const httplib::Request& req, httplib::Response& res) {
  std::string id = req.get_param_value("sessionId");
  if (id.empty()) return PlainText(res, 400, "missing sessionId");
  auto session = find(id);
  if (!session) return PlainText(res, 404, "unknown session: " + id);
  auto user = tokens_.UserFor(BearerToken(req));
  if (!user) {
    res.set_header("WWW-Authenticate", "Bearer");
    return PlainText(res, 401, "unauthorized: send \"Authorization: Bearer <token>\" with a token from login");
  }
  if (*user != session->userId()) return PlainText(res, 403, "this token belongs to another user's session");
  auto body = ParseJson(req.body);
  if (!body) return PlainText(res, 400, "invalid JSON: " + body.error());

  std::optional<Json> reply;
  if (body->is_array()) {
    if (body->empty()) return PlainText(res, 400, "an empty batch");
    Json replies = Json::array();
    // Messages run in order and notifications add no reply: two requests and one notification give
    // an array of two. A batch of notifications alone pushes nothing and still gets 202.
    for (const auto& m : body.value())
      if (auto r = Handle(*session, m)) replies.push_back(std::move(*r));
    if (!replies.empty()) reply = std::move(replies);
  } else {
    reply = Handle(*session, body.value());
  }
  if (reply && !session->Push(MessageFrame(*reply))) return PlainText(res, 410, "the session's stream has ended");
  res.status = 202;
}

std::optional<Json> McpServer::Handle(Session& session, const Json& message) {
  if (!message.is_object()) return RpcError(nullptr, kInvalidRequest, "Invalid Request: not a JSON object");
  auto idIt = message.find("id");
  // An id of null counts as no id, so such a message is treated as a notification.
  bool isRequest = idIt != message.end() && !idIt->is_null();
  Json id = isRequest ? *idIt : Json(nullptr);
  auto methodIt = message.find("method");
  if (methodIt == message.end() || !methodIt->is_string()) {
    // A response from the client, or garbage; neither gets an answer unless it carries an id.
    if (!isRequest || message.contains("result") || message.contains("error")) return std::nullopt;
    return RpcError(id, kInvalidRequest, "Invalid Request: \"method\" must be a string");
  }
  const std::string method = methodIt->get<std::string>();
  log_("mcp " + session.id().substr(0, 8) + ": " + method + (isRequest ? " (id " + id.dump() + ")" : ""));
  // Notifications are logged but never dispatched, so a tools/call sent without an id has no
  // effect.
  if (!isRequest) return std::nullopt;

  // Missing params become null, which the methods that need an object reject with an error.
  Json params = message.value("params", Json(nullptr));
  Answer a = dispatch(session, method, params);
  if (a.code != 0) return RpcError(id, a.code, a.message);
  return RpcResponse(id, std::move(a.result));
}

McpServer::Answer McpServer::dispatch(Session& session, const std::string& method, const Json& params) {
  auto ok = [](Json result) {
    Answer a;
    a.result = std::move(result);
    return a;
  };
  auto fail = [](int code, std::string message) {
    Answer a;
    a.code = code;
    a.message = std::move(message);
    return a;
  };
  auto invalid = [&](const std::string& why) { return fail(kInvalidParams, "Invalid params: " + why); };
  if (method == "initialize") {
    return ok(Json{{"protocolVersion", kProtocolVersion},
                       {"capabilities", Json{{"tools", Json::object()}, {"resources", Json{{"subscribe", true}}}}},
                       {"serverInfo", Json{{"name", "tev-sandbox"}, {"version", "0.1.0"}}}});
  }
  if (method == "ping") return ok(Json::object());
  if (method == "tools/list") return ok(Json{{"tools", ToolList()}});
  if (method == "resources/list") return ok(Json{{"resources", Resources()}});
  if (method == "tools/call") {
    if (!params.is_object()) return invalid("params must be an object");
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) return invalid("\"name\" must be a string");
    auto call = CallTool(store_, name->get<std::string>(), params.value("arguments", Json(nullptr)), session.userId());
    // A failed outcome becomes a JSON-RPC error, while a result from the tool is passed on as it
    // is.
    if (!call) return invalid(call.error());
    log_("tool call " + call->summary);
    return ok(std::move(call->result));
  }
  if (method == "resources/subscribe" || method == "resources/unsubscribe") {
    if (!params.is_object()) return invalid("params must be an object");
    auto uri = params.find("uri");
    if (uri == params.end() || !uri->is_string()) return invalid("\"uri\" must be a string");
    if (!KnownResource(uri->get<std::string>())) return invalid("unknown resource: " + uri->get<std::string>());
    if (method == "resources/subscribe") session.Subscribe(uri->get<std::string>());
    else session.Unsubscribe(uri->get<std::string>());
    return ok(Json::object());
  }
  return fail(kMethodNotFound, "Method not found: " + method);
}

// Returns how many sessions accepted the notice; one whose queue overflows is closed by Push and
// not counted. The map lock is held while each session's lock is taken, so code holding a
// session's lock must not take the map lock.
size_t McpServer::Publish(const Change& change) {
  std::string uri = ResourceURI(change.kind);
  if (uri.empty()) return 0;
  Json note{{"jsonrpc", "2.0"},
            {"method", "notifications/resources/updated"},
            {"params", Json{{"uri", uri},
                            {"contents", Json{{"uri", uri}, {"mimeType", "application/json"}, {"text", Dump(change.object)}}}}}};
  std::string frame = MessageFrame(note);
  size_t sent = 0;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, s] : sessions_)
    if (s->IsSubscribed(uri) && s->Push(frame)) sent++;
  return sent;
}

// Empties the map under the lock and closes the sessions after releasing it. Each stream's thread
// then wakes and ends its response. New streams can still be opened afterwards unless Shutdown has
// set stopping_.
size_t McpServer::DropStreams() {
  std::map<std::string, std::shared_ptr<Session>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped.swap(sessions_);
  }
  for (auto& [id, s] : dropped) s->Close();
  return dropped.size();
}

void McpServer::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Must be set before the streams are dropped; otherwise one opened just after the drop would
    // stay open.
    stopping_ = true;
  }
  DropStreams();
}

}  // namespace tev::sandbox
