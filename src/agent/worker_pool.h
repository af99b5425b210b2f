// Several workers over the agent's two queues. They take the events in arrival
// order across both queues; events of one order key run one at a time, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/event_queue.h"
#include "base/heartbeat.h"
#include "base/memory.h"
#include "base/sync.h"

namespace tev {

class WorkerPool {
 public:
  // Events taken out of the queues to wait for their key, per worker: enough
  // to reach past a busy key, few enough that the queues keep their bound.
  static constexpr size_t kParkedPerWorker = 4;

  // memory, if any, is told when the whole pool waits and when it has been idle.
  WorkerPool(EventHandler handle, MemoryPolicy* memory, size_t workers, EventQueue& task, EventQueue& message);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Numbers the event and puts it in queue (one of the two); false when that
  // queue is full and no idle worker takes it as it comes.
  bool Offer(EventQueue& queue, std::shared_ptr<QueuedEvent> event);
  // The workers end when ctx does.
  void Start(const CancelToken& ctx);
  // Waits for the workers (ctx must be cancelled) and returns how many events
  // they had taken that never started.
  size_t Stop();

  // One a worker: each waits while it has nothing to do and goes round at
  // each event, so one stuck worker is a stuck pool.
  std::vector<const Heartbeat*> Progress() const;
  // Events out of the queues that wait for their key.
  size_t Parked() const;

 private:
  struct Held {
    std::shared_ptr<QueuedEvent> event;
    EventQueue* queue = nullptr;
  };

  void run(Heartbeat& beat);
  bool canPullLocked() const;
  // The next event that may start, in arrival order; those whose key is
  // running are parked behind it on the way.
  std::optional<Held> pullLocked();
  // Called with nothing to start: memory is told once the whole pool is idle.
  void idleLocked(std::unique_lock<std::mutex>& lock, Heartbeat& beat);

  const EventHandler handle_;
  MemoryPolicy* const memory_;
  const size_t parkedBound_;
  EventQueue& task_;
  EventQueue& message_;
  std::vector<std::unique_ptr<Heartbeat>> beats_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t nextSeq_ = 1;
  // A key is here while one of its events runs, with the events parked behind it.
  std::unordered_map<std::string, std::deque<Held>> lines_;
  size_t parked_ = 0;
  // Accepted past a full queue because a worker was idle (a queue of capacity 0).
  std::deque<Held> handed_;
  size_t idle_ = 0;
  size_t busy_ = 0;
  uint64_t starts_ = 0;
  bool idleTold_ = true;  // the memory policy knows of the pool's last idle spell
  std::optional<std::chrono::steady_clock::time_point> releaseAt_;

  std::optional<CancelToken> ctx_;
  CallbackID onCancel_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace tev
