/*
 * Accepts loopback connections on one thread and discards whatever they send, never writing back.
 * That thread alone owns the list of open connections, so mu_ has to cover just the accepted
 * count. The destructor writes to a pipe that the thread polls, joins it, then closes the listener
 * and the pipe.
 */
#include "silent_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tev::testing {

SilentServer::SilentServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr's port is still 0 at bind, so the kernel picks a free one and getsockname reads it back
  // into addr.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    return;  // Port stays 0, and a client's connection is refused
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() {
  if (thread_.joinable()) {
    char b = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

size_t SilentServer::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

void SilentServer::serve() {
  // Slot 0 wakes the thread to end, slot 1 is the listener, the rest connections.
  std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        // The new entry has revents 0, so the loop below passes over it until the next poll
        // reports on it.
        fds.push_back({conn, POLLIN, 0});
        std::lock_guard<std::mutex> lock(mu_);
        accepted_++;
      }
    }
    for (size_t i = 2; i < fds.size();) {
      char buf[4096];
      // A read of 0 means the client closed and a negative one an error; both drop the connection.
      if (fds[i].revents != 0 && ::read(fds[i].fd, buf, sizeof buf) <= 0) {
        ::close(fds[i].fd);
        // Erasing moves the next connection into slot i, so i must not advance.
        fds.erase(fds.begin() + static_cast<long>(i));
        continue;
      }
      i++;
    }
  }
  for (size_t i = 2; i < fds.size(); i++) ::close(fds[i].fd);
}

}  // namespace tev::testing
