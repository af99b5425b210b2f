/*
 * Runs the handler on several threads over two queues, keeping arrival order across both and
 * running events of one key one after another. Offer numbers an event; a worker pulls the lowest
 * number, claims its key in lines_, runs the handler without the lock and then takes the key's
 * next parked event itself. The queues' order, the lines and the counters are tied together by
 * mu_, and methods ending in Locked expect it held.
 */
#include "agent/worker_pool.h"

#include <utility>

#include "base/figures.h"
#include "base/log.h"

namespace tev {

// The bound on parked events is for the whole pool: 3 workers may park 12 between them, even all
// for one key. Each Heartbeat has its own allocation, so the pointers Progress gives out hold for
// the pool's life.
WorkerPool::WorkerPool(EventHandler handle, MemoryPolicy* memory, size_t workers, EventQueue& task,
                       EventQueue& message)
    : handle_(std::move(handle)),
      memory_(memory),
      parkedBound_(workers * kParkedPerWorker),
      task_(task),
      message_(message) {
  for (size_t i = 0; i < workers; i++) beats_.push_back(std::make_unique<Heartbeat>());
}

WorkerPool::~WorkerPool() {
  if (ctx_) ctx_->Cancel();
  Stop();
}

bool WorkerPool::Offer(EventQueue& queue, std::shared_ptr<QueuedEvent> event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Numbered and queued under one lock, so each queue stays sorted by Seq and pullLocked need
    // only compare heads. A refused event leaves a gap, which does no harm as numbers are only
    // compared.
    event->Seq = nextSeq_++;
    if (!queue.TryEnqueue(event)) {
      // As the single worker's queue hands an event to its idle worker: only
      // while nothing waits in it and a worker is free to start it.
      if (queue.Len() > 0 || handed_.size() >= idle_ || parked_ >= parkedBound_) return false;
      // With capacity 0 and two idle workers, two events are handed over; a third that comes
      // before either wakes is refused.
      handed_.push_back(Held{std::move(event), &queue});
    }
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Start(const CancelToken& ctx) {
  // Stop joins the threads but leaves them in threads_, so a later Start does nothing.
  if (!threads_.empty()) return;
  ctx_ = ctx;
  // Cancelling the token does not itself wake cv_. The flag is set under mu_, so a worker about to
  // sleep cannot miss it.
  onCancel_ = ctx.Done().OnClose([this] {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  });
  for (auto& beat : beats_) {
    Heartbeat* b = beat.get();
    threads_.emplace_back([this, b] {
      run(*b);
      b->End();
    });
  }
}

// Events still in the queues are left for the caller to count; with 3 parked and 1 handed over
// this returns 4. A second call finds nothing and returns 0.
size_t WorkerPool::Stop() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (ctx_ && onCancel_ != 0) {
    // The callback captures this, so it must not outlive the pool.
    ctx_->Done().RemoveCallback(onCancel_);
    onCancel_ = 0;
  }
  std::lock_guard<std::mutex> lock(mu_);
  size_t discarded = parked_ + handed_.size();
  for (auto& [key, line] : lines_) {
    for (Held& held : line) held.queue->Unpark();
  }
  lines_.clear();
  handed_.clear();
  parked_ = 0;
  return discarded;
}

std::vector<const Heartbeat*> WorkerPool::Progress() const {
  std::vector<const Heartbeat*> beats;
  for (const auto& beat : beats_) beats.push_back(beat.get());
  return beats;
}

size_t WorkerPool::Parked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return parked_;
}

// Keeps the same bound as pullLocked; without it a worker would be woken by a full queue, pull
// nothing and spin.
bool WorkerPool::canPullLocked() const {
  if (parked_ >= parkedBound_) return false;
  return !handed_.empty() || task_.Channel().Len() > 0 || message_.Channel().Len() > 0;
}

// With heads numbered 5 and 3 and a handed event numbered 4, it takes 3; if that one's key is
// running it is parked and 4 is tried next. Once the bound is reached it gives up, even if an
// event with a free key waits further back.
std::optional<WorkerPool::Held> WorkerPool::pullLocked() {
  while (parked_ < parkedBound_) {
    // Each source is in arrival order already: the oldest of their heads is the oldest event.
    std::optional<std::shared_ptr<QueuedEvent>> heads[2] = {task_.Channel().Front(), message_.Channel().Front()};
    EventQueue* queues[2] = {&task_, &message_};
    int from = -1;  // 0, 1: a queue; 2: handed_
    uint64_t oldest = UINT64_MAX;
    for (int i = 0; i < 2; i++) {
      if (heads[i] && *heads[i] && (*heads[i])->Seq < oldest) {
        oldest = (*heads[i])->Seq;
        from = i;
      }
    }
    if (!handed_.empty() && handed_.front().event->Seq < oldest) from = 2;
    if (from < 0) return std::nullopt;
    Held held;
    if (from == 2) {
      held = std::move(handed_.front());
      handed_.pop_front();
    } else {
      std::optional<std::shared_ptr<QueuedEvent>> taken = queues[from]->Channel().TryGet();
      if (!taken || !*taken) return std::nullopt;
      held = Held{std::move(*taken), queues[from]};
    }
    // Looking up and claiming the key are one step: a fresh entry means no event of that key is
    // running, and marks it as running from now on.
    auto [line, fresh] = lines_.try_emplace(held.event->Key);
    if (fresh) return held;
    held.queue->Park();
    line->second.push_back(std::move(held));
    parked_++;
  }
  return std::nullopt;
}

void WorkerPool::idleLocked(std::unique_lock<std::mutex>& lock, Heartbeat& beat) {
  if (memory_ && busy_ == 0 && !idleTold_) {
    idleTold_ = true;
    // The lock is let go for the call, so an event may start meanwhile; starts_ then differs and
    // the delay, meant for the earlier spell, is not used.
    const uint64_t starts = starts_;
    lock.unlock();
    std::optional<std::chrono::milliseconds> due = memory_->WorkerWaits();
    lock.lock();
    if (due && starts == starts_) releaseAt_ = std::chrono::steady_clock::now() + *due;
    return;
  }
  auto ready = [this] { return stopping_ || canPullLocked(); };
  // Counts only workers inside the wait, which is what Offer relies on when it hands an event
  // over.
  idle_++;
  bool woken = true;
  {
    Heartbeat::Waiting waiting(beat);
    if (releaseAt_) {
      woken = cv_.wait_until(lock, *releaseAt_, ready);
    } else {
      cv_.wait(lock, ready);
    }
  }
  idle_--;
  // Several workers may time out on one deadline. The first to get here clears it under the lock,
  // so WorkerIdle is called once; a deadline cleared or moved later meanwhile ends the attempt.
  if (woken || !releaseAt_ || busy_ > 0 || std::chrono::steady_clock::now() < *releaseAt_) return;
  releaseAt_.reset();
  lock.unlock();
  memory_->WorkerIdle();
  lock.lock();
}

void WorkerPool::run(Heartbeat& beat) {
  const CancelToken ctx = *ctx_;
  std::unique_lock<std::mutex> lock(mu_);
  // The event this worker starts next: one parked behind the one it ran, or one it pulls.
  std::optional<Held> next;
  while (!stopping_) {
    if (!next) next = pullLocked();
    if (!next) {
      idleLocked(lock, beat);
      continue;
    }
    Held held = std::move(*next);
    next.reset();
    busy_++;
    starts_++;
    idleTold_ = false;
    releaseAt_.reset();
    SetWorkersBusy(busy_);
    lock.unlock();

    beat.Beat();
    Log("Processing " + held.queue->name() + " event: " + held.event->URI);
    if (Status done = handle_(ctx, *held.event); !done) {
      Log("Error processing event " + held.event->URI + ": " + done.error().message());
    }

    lock.lock();
    busy_--;
    SetWorkersBusy(busy_);
    // The entry is still there, as only the worker that runs a key's event erases it before Stop.
    // Erasing it frees the key for pullLocked.
    auto line = lines_.find(held.event->Key);
    if (line->second.empty()) {
      lines_.erase(line);
      continue;
    }
    // The key's next event starts here, so that its line keeps its order.
    next = std::move(line->second.front());
    line->second.pop_front();
    parked_--;
    next->queue->Unpark();
    // One fewer parked may let an idle worker pull again.
    cv_.notify_one();
  }
  // Never started: it waits again, to be counted at shutdown.
  if (next) {
    // The key's entry was not erased, so the event goes back to the front of its line, and Park
    // evens out the Unpark above.
    next->queue->Park();
    parked_++;
    lines_[next->event->Key].push_front(std::move(*next));
  }
}

}  // namespace tev
