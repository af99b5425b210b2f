// Work that a burst of signals asks for once: the keys noted within a delay of
// a burst's first one are handed to the work together, on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tev {

class Coalescer {
 public:
  using Work = std::function<void(std::set<std::string> keys)>;

  Coalescer(std::chrono::nanoseconds delay, Work work);
  ~Coalescer();
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Returns at once, so a stream's reader may call it; the thread starts with the
  // first key. Nothing once halted.
  void Note(const std::string& key);
  // No work starts any more; what runs finishes. Safe while holding what the work waits for.
  void Halt();
  // Halts, then waits for the work in progress. Repeatable; never from the work itself.
  void Stop();
  bool Halted() const;

 private:
  void run();

  const std::chrono::nanoseconds delay_;
  const Work work_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> pending_;
  bool halted_ = false;
  std::thread thread_;
};

}  // namespace tev
