// What systemd is told about the agent through its notification socket: when
// it is ready, what it is doing, that it is alive, and that it stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/heartbeat.h"

namespace tev {

// STATUS= goes out at most this often; a change in between waits for the next slot.
constexpr std::chrono::milliseconds kServiceStatusInterval{1000};

// A loop the watchdog vouches for, and how long its own work may keep it from coming round.
struct WatchedLoop {
  const Heartbeat* heartbeat = nullptr;
  std::chrono::nanoseconds stall{0};
};

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET and WATCHDOG_USEC; without NOTIFY_SOCKET every call does nothing.
  ServiceNotifier();
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool Active() const { return active_; }
  // The status is state followed by what detail(state) adds, read again at each
  // change, Refresh and watchdog tick.
  void SetDetail(std::function<std::string(const std::string& state)> detail);
  void SetStatus(std::string state);
  // Something detail reports has changed.
  void Refresh();
  // READY=1 with the status state; then the watchdog, when one is asked for,
  // pings at half its interval while every loop is fresh.
  void Ready(std::string state, std::vector<WatchedLoop> loops);
  // STOPPING=1; the watchdog pings no more.
  void Stopping();

 private:
  void run();
  std::string statusLocked() const;
  bool loopsFresh() const;

  bool active_ = false;
  std::chrono::microseconds watchdog_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<std::string(const std::string&)> detail_;
  std::string state_;
  std::string sent_;
  bool dirty_ = false;
  bool ready_ = false;
  bool stop_ = false;
  std::vector<WatchedLoop> loops_;
  std::chrono::steady_clock::time_point nextStatus_{};
  std::chrono::steady_clock::time_point nextPing_{};
  std::thread thread_;
};

}  // namespace tev
