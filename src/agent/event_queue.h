// The agent's two event queues: task events and message events, each bounded,
// and which of them an event's URI belongs to.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/sync.h"

namespace tev {

struct QueuedEvent {
  std::string URI;
  std::string Data;
};

class EventQueue {
 public:
  EventQueue(std::string name, size_t capacity);
  bool TryEnqueue(std::shared_ptr<QueuedEvent> event);
  Queue<std::shared_ptr<QueuedEvent>>& Channel() { return events_; }
  size_t Len() const { return events_.Len(); }
  const std::string& name() const { return name_; }

 private:
  Queue<std::shared_ptr<QueuedEvent>> events_;
  std::string name_;
};

// True for the URIs of the task queue: a task word anywhere, or no message word.
bool IsTaskEvent(const std::string& uri);

}  // namespace tev
