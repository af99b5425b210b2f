// Progress marks of one long-lived loop, for a watchdog on another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tev {

class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  // The loop went round.
  void Beat() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // While one is alive, the loop is blocked in a wait that is not its own work
  // (for the next item, or a bounded wait on a peer), so it counts as alive.
  class Waiting {
   public:
    explicit Waiting(Heartbeat& h) : h_(h) { h_.waiting_.fetch_add(1, std::memory_order_relaxed); }
    ~Waiting() {
      h_.Beat();
      h_.waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    Heartbeat& h_;
  };

  // The loop has returned: it is alive no more.
  void End() { ended_.store(true, std::memory_order_relaxed); }

  // Alive and making progress: waiting, or gone round within stall of now.
  bool Fresh(Clock::time_point now, Clock::duration stall) const {
    if (ended_.load(std::memory_order_relaxed)) return false;
    if (waiting_.load(std::memory_order_relaxed) > 0) return true;
    return now - Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))) <= stall;
  }

 private:
  std::atomic<int64_t> last_{Clock::now().time_since_epoch().count()};
  std::atomic<int> waiting_{0};
  std::atomic<bool> ended_{false};
};

}  // namespace tev
