// A unix datagram socket in a temporary directory that stands in for systemd's
// notification socket: it keeps every datagram it receives, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tev::testing {

class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The value for NOTIFY_SOCKET.
  const std::string& Path() const { return path_; }
  std::vector<std::string> Messages() const;
  // Waits until some message contains fragment, at most timeout.
  bool WaitFor(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until at least n messages contain fragment.
  bool WaitForCount(const std::string& fragment, size_t n, std::chrono::milliseconds timeout);
  size_t Count(const std::string& fragment) const;

 private:
  void readLoop();
  size_t countLocked(const std::string& fragment) const;

  std::string dir_;
  std::string path_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::thread reader_;
};

}  // namespace tev::testing
