#include "agent/call_batch.h"

#include <algorithm>
#include <utility>

namespace tev {

CallBatch::CallBatch(const CancelToken& ctx, size_t limit) : ctx_(ctx), limit_(std::max<size_t>(limit, 1)) {
  onCancel_ = ctx_.Done().OnClose([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    changed_.notify_all();
  });
}

CallBatch::~CallBatch() {
  // Removed first: the callback takes mu_, and RemoveCallback waits for one running.
  if (onCancel_ != 0) ctx_.Done().RemoveCallback(onCancel_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    changed_.notify_all();
  }
  for (std::thread& t : threads_) t.join();
}

bool CallBatch::Full() {
  std::lock_guard<std::mutex> lock(mu_);
  return unfinished_ >= limit_;
}

bool CallBatch::Start(const std::function<void()>& announce, std::function<void()> call) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return cancelled_ || unfinished_ < limit_; });
  if (cancelled_) return false;
  // The slot is taken: announce runs outside the lock and nobody can take it meanwhile.
  unfinished_++;
  lock.unlock();
  if (announce) announce();
  lock.lock();
  queued_.push_back(std::move(call));
  // Each thread runs one call at a time, so as many threads as unfinished calls suffice.
  if (threads_.size() < unfinished_) {
    threads_.emplace_back([this] { serve(); });
  } else {
    changed_.notify_all();
  }
  return true;
}

bool CallBatch::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return cancelled_ || unfinished_ == 0; });
  return unfinished_ == 0;
}

void CallBatch::serve() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || !queued_.empty(); });
    if (queued_.empty()) return;
    std::function<void()> call = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    call();
    call = nullptr;  // what it holds goes before the batch hears it is done
    lock.lock();
    unfinished_--;
    changed_.notify_all();
  }
}

}  // namespace tev
