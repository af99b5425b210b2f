// A loopback TCP listener that accepts every connection and reads what comes,
// but never answers: a remote server that hangs after the handshake.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tev::testing {

class SilentServer {
 public:
  SilentServer();
  // Closes every connection and the listener, and joins the thread.
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  size_t Accepted() const;

 private:
  void serve();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  size_t accepted_ = 0;
  std::thread thread_;
};

}  // namespace tev::testing
