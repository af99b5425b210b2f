#include "agent/event_queue.h"

#include <utility>

namespace tev {

EventQueue::EventQueue(std::string name, size_t capacity) : events_(capacity), name_(std::move(name)) {}

bool EventQueue::TryEnqueue(std::shared_ptr<QueuedEvent> event) {
  // Only a pool parks; the single worker's queue is bounded by the channel alone.
  if (size_t parked = parked_.load(std::memory_order_relaxed); parked > 0) {
    if (events_.Len() + parked >= events_.Capacity()) return false;
  }
  return events_.TryPut(std::move(event));
}

bool IsTaskEvent(const std::string& uri) {
  for (const char* word : {"taskCreated", "taskUpdated", "taskDeleted"}) {
    if (uri.find(word) != std::string::npos) return true;
  }
  return uri.find("messageAdded") == std::string::npos;
}

}  // namespace tev
