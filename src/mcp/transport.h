// A transport only moves JSON-RPC messages: it starts, sends one encoded message,
// routes each message it reads into its correlator and hands what is not a
// response to the protocol client's inbox, and closes. Failures carry an ErrorKind.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"
#include "mcp/jsonrpc.h"
#include "mcp/records.h"
#include "mcp/rpc.h"

namespace tev {

// Where a transport's reader puts what is not a response.
class Inbox {
 public:
  virtual ~Inbox() = default;
  // A notification, or a message that does not parse.
  virtual void Take(StreamNotification item) = 0;
  // A request of the peer (a message with a method and an id), to be answered
  // through the transport's Send. Must return at once: the reader waits on it.
  virtual void Request(json message) = 0;
  // Nothing more comes: the stream or the output has ended.
  virtual void End() = 0;
};

// What the message being sent is, for transports that treat some apart.
enum class Outgoing { kInitialize, kRequest, kNotification, kResponse };

class Transport {
 public:
  virtual ~Transport() = default;

  // Set once by the client before Start; the readers hand their messages to it.
  void Attach(Inbox* inbox) { inbox_ = inbox; }
  // Opens the connection (or starts the child) and its reader.
  virtual Status Start() = 0;
  // Sends one encoded message (no line end). A transport whose peer no longer
  // knows its session fails with kSessionExpired; the client re-initializes.
  virtual Status Send(const std::string& message, Outgoing kind) = 0;
  // The same with the exchange bounded by bound instead of the transport's own
  // time-out (its connect time-out stays), and ended at once when stop closes.
  virtual Status SendWithin(const std::string& message, Outgoing kind, std::chrono::nanoseconds bound,
                            const DoneSignal* stop) {
    return Send(message, kind);
  }
  // Repeatable, from any thread: fails every waiting request at once.
  virtual Status Close() = 0;
  virtual Correlator& correlator() = 0;
  // The peer's name, as the log calls it.
  virtual const std::string& Name() const = 0;

  // The protocol version offered when initializing, and the check of the server's
  // choice once it has answered.
  virtual std::string_view OfferedVersion() const { return kProtocolVersion; }
  virtual Status Accept(const InitializeResult& result) { return OK(); }

  // Why the peer went away by itself ("exited with status 1", "stream ended"),
  // set before the correlator ends; empty while it is there or after Close.
  std::string GoneReason() const {
    std::lock_guard<std::mutex> lock(goneMu_);
    return gone_;
  }

 protected:
  Inbox* inbox() const { return inbox_; }
  void setGone(std::string why) {
    std::lock_guard<std::mutex> lock(goneMu_);
    gone_ = std::move(why);
  }

 private:
  Inbox* inbox_ = nullptr;
  mutable std::mutex goneMu_;
  std::string gone_;
};

}  // namespace tev
