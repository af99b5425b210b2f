/*
 * Binds a datagram socket in a fresh directory and drains it on a background thread, which appends
 * what it receives to a list that the query methods search. mu_ guards that list, and each append
 * signals cv_ so that waiters count again. The destructor ends the thread through a pipe and joins
 * it before closing the descriptors.
 */
#include "notify_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace tev::testing {

NotifySocket::NotifySocket() {
  char tmpl[] = "/tmp/tev-notify-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  dir_ = tmpl;
  path_ = dir_ + "/notify";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  // Started last, because the thread polls both the socket and the pipe; after an early return
  // there is no thread to join.
  reader_ = std::thread([this] { readLoop(); });
}

NotifySocket::~NotifySocket() {
  if (reader_.joinable()) {
    char b = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    reader_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

void NotifySocket::readLoop() {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so shutdown wins over datagrams still queued.
    if (fds[1].revents) return;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    messages_.emplace_back(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

std::vector<std::string> NotifySocket::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

// Counts messages, not occurrences: one message holding fragment twice adds 1. The caller must
// hold mu_.
size_t NotifySocket::countLocked(const std::string& fragment) const {
  size_t n = 0;
  for (const auto& m : messages_)
    if (m.find(fragment) != std::string::npos) n++;
  return n;
}

size_t NotifySocket::Count(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(mu_);
  return countLocked(fragment);
}

bool NotifySocket::WaitFor(const std::string& fragment, std::chrono::milliseconds timeout) {
  return WaitForCount(fragment, 1, timeout);
}

bool NotifySocket::WaitForCount(const std::string& fragment, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate runs before the first sleep, so messages that arrived earlier count too.
  return cv_.wait_for(lock, timeout, [&] { return countLocked(fragment) >= n; });
}

}  // namespace tev::testing
