// The single worker thread that takes the events of the two queues one at a
// time and hands each to the agent's handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/event_queue.h"
#include "base/heartbeat.h"
#include "base/memory.h"
#include "base/result.h"
#include "base/sync.h"

namespace tev {

class Worker {
 public:
  using Handler = std::function<Status(const CancelToken& ctx, const QueuedEvent& event)>;
  // memory, if any, is told when the worker waits and when it has been idle.
  Worker(Handler handle, MemoryPolicy* memory);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void SetupQueues(int64_t maxQueueSize);
  // Safe from any thread; an event that finds its queue full is dropped with a warning.
  void QueueEvent(std::string uri, std::string data);
  void Start(const CancelToken& ctx);
  // Ends the worker and waits for it; events still queued are dropped with
  // "Discarded %d queued event(s) at shutdown".
  void Stop();

  // Goes round at each event; waiting while there is none.
  const Heartbeat& Progress() const { return heartbeat_; }

  EventQueue* taskQueue() const { return taskQueue_.get(); }
  EventQueue* messageQueue() const { return messageQueue_.get(); }

 private:
  void processQueues();
  void processPendingEvents(const CancelToken& ctx);

  const Handler handle_;
  MemoryPolicy* const memory_;
  std::unique_ptr<EventQueue> taskQueue_;
  std::unique_ptr<EventQueue> messageQueue_;
  std::optional<CancelToken> ctx_;
  Heartbeat heartbeat_;
  std::thread thread_;
};

}  // namespace tev
