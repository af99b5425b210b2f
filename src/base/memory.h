// The process's memory policy: every thread allocates from one heap, and what the
// heap holds free goes back to the system at a few named points of the agent's work.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace tev {

// Blocks under kHeapBlockBytes (a large event's size) come from the heap and are
// reused by the next event instead of being mapped and faulted in afresh; the
// heap's free end is given back on its own only past kHeapTrimBytes.
inline constexpr size_t kHeapBlockBytes = 4 * 1024 * 1024;
inline constexpr size_t kHeapTrimBytes = 8 * 1024 * 1024;

// Before any thread starts: the heap of another thread would keep what a large
// event left there, out of ReleaseFreeMemory's reach.
void SetUpAllocator();
// Gives the memory that the allocator holds free back to the system.
void ReleaseFreeMemory();

// When the worker and the notification loop give memory back. A large event or
// a long run of events leaves megabytes free but resident; an event that comes
// soon after reuses them, so a large one's are given back only once the worker
// has been idle a while. Thread-safe.
class MemoryPolicy {
 public:
  // An event that handled this many bytes (its conversation, the model's last reply) is large.
  static constexpr size_t kLargeEventBytes = 1024 * 1024;
  // A run of more events than this is long: its memory goes back before the worker waits.
  static constexpr size_t kLongRun = 16;
  // Taking in this many notifications since their queue was last empty is a burst.
  static constexpr size_t kBurstItems = 1024;
  static constexpr std::chrono::milliseconds kIdleRelease{100};

  // idleRelease: how long the worker waits idle after a large event before it
  // gives the memory back (0: at once); release does the giving back.
  explicit MemoryPolicy(std::chrono::milliseconds idleRelease = kIdleRelease,
                        std::function<void()> release = ReleaseFreeMemory);

  // Start-up is over: what it needed only once goes back.
  void StartUpEnded();
  // An event ended having handled this many bytes.
  void EventEnded(size_t handledBytes);
  // The worker found its queues empty after the events since the last call and
  // is about to wait; returns how long it waits before WorkerIdle, if at all.
  std::optional<std::chrono::milliseconds> WorkerWaits();
  // The worker has been idle for the time WorkerWaits returned.
  void WorkerIdle();
  // The notification loop found its queue empty after taking in this many items.
  void NotificationsDrained(size_t taken);

 private:
  const std::chrono::milliseconds idleRelease_;
  const std::function<void()> release_;
  std::mutex mu_;
  size_t events_ = 0;        // since the worker last waited
  size_t largestBytes_ = 0;  // of those events
  bool releaseWhenIdle_ = false;
};

}  // namespace tev
