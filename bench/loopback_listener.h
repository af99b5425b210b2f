// The bench's fake servers: an httplib server on a free loopback port, served
// from a thread of its own until Stop.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace bench {

class LoopbackListener {
 public:
  LoopbackListener() = default;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() { Stop(); }

  // Call once the handlers are set; returns when the server takes connections.
  void Start(httplib::Server& server) {
    server_ = &server;
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Before what the handlers use goes away.
  void Stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server* server_ = nullptr;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace bench
