// The agent's two event queues: task events and message events, each bounded,
// and which of them an event's URI belongs to.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/sync.h"

namespace tev {

struct QueuedEvent {
  std::string URI;
  std::string Data;
  // Set only when several workers take the events: the arrival number across
  // both queues, and the order key (OrderKey::Of of Data).
  uint64_t Seq = 0;
  std::string Key;
};

using EventHandler = std::function<Status(const CancelToken& ctx, const QueuedEvent& event)>;

class EventQueue {
 public:
  EventQueue(std::string name, size_t capacity);
  // False when the queue holds its capacity, the events taken out of it that
  // still wait for their order key included.
  bool TryEnqueue(std::shared_ptr<QueuedEvent> event);
  Queue<std::shared_ptr<QueuedEvent>>& Channel() { return events_; }
  // The events waiting: in the queue, and taken out of it to wait for their key.
  size_t Len() const { return events_.Len() + parked_.load(std::memory_order_relaxed); }
  const std::string& name() const { return name_; }

  // An event taken out of the queue waits for its key (Park) or has started or been discarded (Unpark).
  void Park() { parked_.fetch_add(1, std::memory_order_relaxed); }
  void Unpark() { parked_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  Queue<std::shared_ptr<QueuedEvent>> events_;
  std::string name_;
  std::atomic<size_t> parked_{0};
};

// True for the URIs of the task queue: a task word anywhere, or no message word.
bool IsTaskEvent(const std::string& uri);

}  // namespace tev
