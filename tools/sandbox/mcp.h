// The platform's MCP server over HTTP and server-sent events (protocol
// 2024-11-05): one event stream per session, requests POSTed beside it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "store.h"
#include "util.h"

namespace tev::sandbox {

inline constexpr const char* kProtocolVersion = "2024-11-05";

// Bearer tokens handed out by login, each naming a user.
class TokenTable {
 public:
  std::string Issue(const std::string& userId);
  std::optional<std::string> UserFor(const std::string& token) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> users_;
};

// The token of "Authorization: Bearer <token>", or empty.
std::string BearerToken(const httplib::Request& req);

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The HTTP server of the sandbox: httplib's, except that its handlers can learn
// the socket their request came in on (ConnectionFd).
class ConnectionServer : public httplib::Server {
 private:
  // httplib serves each connection here, start to end on one thread.
  bool process_and_close_socket(socket_t sock) override;
};

// The socket of the connection that the calling handler answers (under a
// ConnectionServer), or -1. It stays httplib's: valid while that request is
// being answered, never closed here.
int ConnectionFd();

// One client's event stream: frames wait here until the stream's writer takes them.
class Session {
 public:
  Session(std::string id, std::string userId, size_t maxFrames);

  // False when its wake-up descriptor could not be made.
  bool ok() const { return wake_.get() >= 0; }
  const std::string& id() const { return id_; }
  const std::string& userId() const { return userId_; }

  // False when the session is closed, or closes it because the client stopped
  // reading and the queue is full.
  bool Push(std::string frame);
  void Close();

  enum class Wake { Frames, Idle, Closed, ClientGone };
  // Waits for frames (all taken at once into out), the idle interval, Close,
  // or the client hanging up on clientFd (when not -1).
  Wake Wait(std::chrono::milliseconds idle, std::string& out, int clientFd = -1);

  void Subscribe(const std::string& uri);
  void Unsubscribe(const std::string& uri);
  bool IsSubscribed(const std::string& uri) const;

 private:
  const std::string id_, userId_;
  const size_t maxFrames_;
  void wake();

  mutable std::mutex mu_;
  // An eventfd rather than a condition variable, so the writer can wait for
  // frames and for the client's hang-up in one poll.
  Fd wake_;
  std::deque<std::string> frames_;
  bool closed_ = false;
  std::set<std::string> subscriptions_;
};

struct McpOptions {
  std::chrono::milliseconds keepAlive{15000};  // ": ping" on an idle stream
  size_t maxQueuedFrames = 1024;
};

class McpServer {
 public:
  McpServer(Store& store, TokenTable& tokens, LogFn log, McpOptions options);

  // GET /mcp and POST /mcp/message.
  void OpenStream(const httplib::Request& req, httplib::Response& res);
  void PostMessage(const httplib::Request& req, httplib::Response& res);

  // Answers one JSON-RPC message of the session; nullopt for a notification.
  std::optional<Json> Handle(Session& session, const Json& message);

  // Sends the change to every session subscribed to its resource; returns how many.
  size_t Publish(const Change& change);

  // Ends every open stream; returns how many there were.
  size_t DropStreams();
  // Ends every stream and refuses new ones, so the server's workers can be joined.
  void Shutdown();

  size_t StreamCount() const;

  static Json Resources();
  // The resource URI of a change, empty when no resource covers it.
  static std::string ResourceURI(ChangeKind kind);

 private:
  std::shared_ptr<Session> find(const std::string& id) const;
  void remove(const std::shared_ptr<Session>& s);
  struct Answer {
    Json result;
    int code = 0;  // a JSON-RPC error when not 0
    std::string message;
  };
  Answer dispatch(Session& session, const std::string& method, const Json& params);

  Store& store_;
  TokenTable& tokens_;
  LogFn log_;
  const McpOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  bool stopping_ = false;
};

}  // namespace tev::sandbox
