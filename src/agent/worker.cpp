/*
 * Sorts incoming events into a task and a message queue and runs the handler on each, on one
 * thread owned here or through a WorkerPool when more than one worker is asked for. The single
 * thread blocks on both queues at once, then drains whatever else is queued before it blocks
 * again. Events offered before the queues exist are dropped, so SetupQueues or Start comes first.
 * Stop cancels, joins and only then counts what is left.
 */
#include "agent/worker.h"

#include <utility>

#include "base/figures.h"
#include "base/log.h"

namespace tev {

// A worker count below 2, zero and negatives included, gives the single thread; an order key that
// is no JSON pointer falls back to the default.
Worker::Worker(Handler handle, MemoryPolicy* memory, WorkerOptions options)
    : handle_(std::move(handle)),
      memory_(memory),
      workers_(options.workers > 1 ? static_cast<size_t>(options.workers) : 1),
      orderKey_(IsJSONPointer(options.orderKey) ? options.orderKey : kDefaultOrderKey) {}

// Cancelling comes before the join, which would otherwise wait on a loop that has no reason to
// end. The pool refers to both queues, so it goes while they still exist.
Worker::~Worker() {
  if (ctx_) ctx_->Cancel();
  if (thread_.joinable()) thread_.join();
  pool_.reset();
}

// Call this before Start, since the running thread reads the queue pointers without a lock. A size
// of zero or less gives capacity 0. The old pool goes first because it refers to the queues
// replaced here.
void Worker::SetupQueues(int64_t maxQueueSize) {
  size_t capacity = maxQueueSize > 0 ? static_cast<size_t>(maxQueueSize) : 0;
  pool_.reset();
  taskQueue_ = std::make_unique<EventQueue>("task", capacity);
  messageQueue_ = std::make_unique<EventQueue>("message", capacity);
  if (workers_ > 1) pool_ = std::make_unique<WorkerPool>(handle_, memory_, workers_, *taskQueue_, *messageQueue_);
}

std::vector<const Heartbeat*> Worker::Progress() const {
  if (pool_) return pool_->Progress();
  return {&heartbeat_};
}

void Worker::QueueEvent(std::string uri, std::string data) {
  CountEventReceived();
  if (!taskQueue_ || !messageQueue_) {
    CountEventDropped();
    Log("Warning: event queues are not set up, dropping event: " + uri);
    return;
  }
  EventQueue* queue = IsTaskEvent(uri) ? taskQueue_.get() : messageQueue_.get();
  auto event = std::make_shared<QueuedEvent>();
  // Copied rather than moved, because the log lines below still need uri.
  event->URI = uri;
  event->Data = std::move(data);
  bool accepted;
  if (pool_) {
    // Once, here: the workers compare keys many times.
    event->Key = orderKey_.Of(event->Data);
    accepted = pool_->Offer(*queue, std::move(event));
  } else {
    accepted = queue->TryEnqueue(std::move(event));
  }
  if (!accepted) {
    CountEventDropped();
    Log("Warning: " + queue->name() + " queue is full, dropping event: " + uri);
    return;
  }
  // The length is read after the event went in, so a quick worker may already have taken it and
  // the size shown can be 0.
  Log("Queued event in " + queue->name() + " queue: " + uri + " (queue size: " + std::to_string(queue->Len()) + ")");
}

void Worker::Start(const CancelToken& ctx) {
  // A pool, once stopped, stays stopped.
  if (thread_.joinable() || (pool_ && ctx_)) return;
  if (!taskQueue_ || !messageQueue_) SetupQueues(0);
  // Stop and the destructor cancel this child, not the caller's token.
  ctx_ = ctx.Child();
  if (pool_) {
    pool_->Start(*ctx_);
    Log("Agent queue processor started with " + std::to_string(workers_) + " workers");
    return;
  }
  thread_ = std::thread([this] {
    processQueues();
    heartbeat_.End();
  });
  Log("Agent queue processor started");
}

void Worker::Stop() {
  if (ctx_) ctx_->Cancel();
  // With a pool there is no thread_ to join; its workers are joined in pool_->Stop(), which must
  // come before the queues are emptied below. If that returns 2 and the queues hold 3 and 1, the
  // log says 6.
  if (thread_.joinable()) thread_.join();
  // Nothing takes events any more: say how many are lost rather than drop them unseen.
  size_t discarded = pool_ ? pool_->Stop() : 0;
  for (EventQueue* queue : {taskQueue_.get(), messageQueue_.get()}) {
    if (!queue) continue;
    while (queue->Channel().TryGet()) discarded++;
  }
  if (discarded > 0) Log("Discarded " + std::to_string(discarded) + " queued event(s) at shutdown");
  Log("Agent queue processor stopped");
}

void Worker::processQueues() {
  const CancelToken ctx = *ctx_;
  // Memory waits to be given back once the worker has been idle for idleDelay.
  bool releaseDue = false;
  std::chrono::milliseconds idleDelay{0};
  while (!ctx.Cancelled()) {
    std::optional<std::shared_ptr<QueuedEvent>> task;
    std::optional<std::shared_ptr<QueuedEvent>> message;
    bool taskClosed = false;
    bool messageClosed = false;
    Select sel;
    int cancelled = sel.Done(ctx.Done());
    int fromTask = sel.Recv(taskQueue_->Channel(), task, taskClosed);
    sel.Recv(messageQueue_->Channel(), message, messageClosed);
    // -1 means no timer this round, so the wait ends only on cancellation or an event.
    int idle = releaseDue ? sel.After(idleDelay) : -1;
    int chosen;
    {
      Heartbeat::Waiting waiting(heartbeat_);
      chosen = sel.Wait();
    }
    if (chosen == cancelled) return;
    if (chosen == idle) {
      releaseDue = false;
      // memory_ is set here: releaseDue becomes true only past the null check at the end of the
      // loop.
      memory_->WorkerIdle();
      continue;
    }
    std::shared_ptr<QueuedEvent> event = chosen == fromTask ? (task ? *task : nullptr) : (message ? *message : nullptr);
    // The queues are never closed; should one be, stop rather than spin on it.
    if (!event) return;
    Log(std::string(chosen == fromTask ? "Processing task event: " : "Processing message event: ") + event->URI);
    SetWorkersBusy(1);
    // A failed event is logged and not queued again; the loop goes on with the next one.
    if (Status done = handle_(ctx, *event); !done) {
      Log("Error processing event " + event->URI + ": " + done.error().message());
    }
    processPendingEvents(ctx);
    SetWorkersBusy(0);
    if (!memory_) continue;
    // Asked only after the drain, so a burst of events counts as one busy spell and leads to one
    // idle delay.
    std::optional<std::chrono::milliseconds> due = memory_->WorkerWaits();
    releaseDue = due.has_value();
    if (due) idleDelay = *due;
  }
}

void Worker::processPendingEvents(const CancelToken& ctx) {
  while (!ctx.Cancelled()) {
    EventQueue* queues[2] = {taskQueue_.get(), messageQueue_.get()};
    // A fresh draw each round decides which queue is tried first, so a steadily filled one cannot
    // starve the other; 1 - first is the one left.
    size_t first = RandomIndex(2);
    EventQueue* from = queues[first];
    std::optional<std::shared_ptr<QueuedEvent>> item = from->Channel().TryGet();
    if (!item) {
      from = queues[1 - first];
      item = from->Channel().TryGet();
    }
    if (!item || !*item) return;
    const QueuedEvent& event = **item;
    // Beats for each event, so that a long drain still shows progress although the worker never
    // waits.
    heartbeat_.Beat();
    Log("Processing pending " + from->name() + " event: " + event.URI + " (remaining: " +
        std::to_string(from->Len()) + ")");
    if (Status done = handle_(ctx, event); !done) {
      Log("Error processing pending event " + event.URI + ": " + done.error().message());
    }
  }
}

}  // namespace tev
