/*
 * Sends service state to systemd from one background thread, with the fields shared under mu_.
 * SetStatus and Refresh only mark the status dirty and wake run, which decides when to send it.
 * Ready and Stopping send their own message while holding the lock, so run cannot slip an older
 * status in between.
 */
#include "app/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <utility>

namespace tev {

ServiceNotifier::ServiceNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  active_ = socket && *socket;
  if (!active_) return;
  uint64_t usec = 0;
  // Without a watchdog request for this process watchdog_ stays zero, and run never pings.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdog_ = std::chrono::microseconds(usec);
  thread_ = std::thread([this] { run(); });
}

ServiceNotifier::~ServiceNotifier() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ServiceNotifier::SetDetail(std::function<std::string(const std::string&)> detail) {
  std::lock_guard<std::mutex> lock(mu_);
  detail_ = std::move(detail);
}

void ServiceNotifier::SetStatus(std::string state) {
  if (!active_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = std::move(state);
    dirty_ = true;
  }
  cv_.notify_all();
}

void ServiceNotifier::Refresh() {
  if (!active_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dirty_ = true;
  }
  cv_.notify_all();
}

// The caller holds mu_ while detail_ runs, so detail_ must not call back into this object: the
// mutex is not recursive.
std::string ServiceNotifier::statusLocked() const { return state_ + (detail_ ? detail_(state_) : std::string()); }

bool ServiceNotifier::loopsFresh() const {
  auto now = Heartbeat::Clock::now();
  for (const WatchedLoop& loop : loops_) {
    // A missing heartbeat counts as stale; an empty list counts as fresh.
    if (!loop.heartbeat || !loop.heartbeat->Fresh(now, loop.stall)) return false;
  }
  return true;
}

void ServiceNotifier::Ready(std::string state, std::vector<WatchedLoop> loops) {
  if (!active_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = std::move(state);
    loops_ = std::move(loops);
    sent_ = statusLocked();
    ready_ = true;
    dirty_ = false;
    auto now = std::chrono::steady_clock::now();
    nextStatus_ = now + kServiceStatusInterval;
    // Due at once, so the first ping goes out as soon as run wakes.
    nextPing_ = now;
    sd_notify(0, ("READY=1\nSTATUS=" + sent_).c_str());
  }
  cv_.notify_all();
}

void ServiceNotifier::Stopping() {
  if (!active_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ready_ = false;
    // Whatever was waiting for its slot is out of date now.
    state_ = sent_ = "stopping";
    dirty_ = false;
    sd_notify(0, "STOPPING=1\nSTATUS=stopping");
  }
  cv_.notify_all();
}

void ServiceNotifier::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    auto now = std::chrono::steady_clock::now();
    const bool pinging = ready_ && watchdog_.count() > 0;
    if (pinging && now >= nextPing_) {
      // A loop that stopped coming round makes the pings stop, and systemd restarts the agent.
      if (loopsFresh()) sd_notify(0, "WATCHDOG=1");
      // Moves on even when the ping was withheld, or the loop would spin. A 30 s watchdog is
      // looked at every 15 s.
      nextPing_ = now + watchdog_ / 2;
      dirty_ = true;  // what detail reports may have moved since
    }
    if (dirty_ && now >= nextStatus_) {
      dirty_ = false;
      std::string status = statusLocked();
      // A change 200 ms after a sent status waits the other 800 ms; if the text is back to what
      // was sent by then, nothing goes out and the slot stays open.
      if (status != sent_) {
        sent_ = std::move(status);
        sd_notify(0, ("STATUS=" + sent_).c_str());
        nextStatus_ = now + kServiceStatusInterval;
      }
    }
    auto until = std::chrono::steady_clock::time_point::max();
    if (pinging) until = nextPing_;
    if (dirty_ && nextStatus_ < until) until = nextStatus_;
    if (until == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, until);
    }
  }
}

}  // namespace tev
