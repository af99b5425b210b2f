// The worker that takes the events of the two queues and hands each to the
// agent's handler: one thread one event at a time, or a pool of several.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/event_queue.h"
#include "agent/order_key.h"
#include "agent/worker_pool.h"
#include "base/heartbeat.h"
#include "base/memory.h"
#include "base/result.h"
#include "base/sync.h"

namespace tev {

struct WorkerOptions {
  int64_t workers = 1;  // events processed at once; more than 1 makes a WorkerPool
  std::string orderKey = kDefaultOrderKey;  // a JSON pointer (IsJSONPointer), read by a pool only
};

class Worker {
 public:
  using Handler = EventHandler;
  // memory, if any, is told when the worker waits and when it has been idle.
  Worker(Handler handle, MemoryPolicy* memory, WorkerOptions options = {});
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

  // One a worker thread: each goes round at each event and waits while it has
  // none. The pool is alive while every one of them is.
  std::vector<const Heartbeat*> Progress() const;
  // Events a pool took out of the queues that wait for their order key.
  size_t Parked() const { return pool_ ? pool_->Parked() : 0; }

  EventQueue* taskQueue() const { return taskQueue_.get(); }
  EventQueue* messageQueue() const { return messageQueue_.get(); }

 private:
  void processQueues();
  void processPendingEvents(const CancelToken& ctx);

  const Handler handle_;
  MemoryPolicy* const memory_;
  const size_t workers_;
  const OrderKey orderKey_;
  std::unique_ptr<EventQueue> taskQueue_;
  std::unique_ptr<EventQueue> messageQueue_;
  std::unique_ptr<WorkerPool> pool_;  // with more than one worker, in place of thread_
  std::optional<CancelToken> ctx_;
  Heartbeat heartbeat_;
  std::thread thread_;
};

}  // namespace tev
