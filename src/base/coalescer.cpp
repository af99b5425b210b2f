#include "base/coalescer.h"

#include <utility>

namespace tev {

Coalescer::Coalescer(std::chrono::nanoseconds delay, Work work) : delay_(delay), work_(std::move(work)) {}

Coalescer::~Coalescer() { Stop(); }

void Coalescer::Note(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (halted_) return;
    pending_.insert(key);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

void Coalescer::Halt() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    halted_ = true;
    pending_.clear();
  }
  cv_.notify_all();
}

void Coalescer::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    halted_ = true;
    pending_.clear();
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
}

bool Coalescer::Halted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return halted_;
}

void Coalescer::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return halted_ || !pending_.empty(); });
    if (halted_) return;
    // The rest of the burst joins the first key meanwhile.
    if (cv_.wait_for(lock, delay_, [this] { return halted_; })) return;
    std::set<std::string> keys = std::move(pending_);
    pending_.clear();
    lock.unlock();
    work_(std::move(keys));
    lock.lock();
  }
}

}  // namespace tev
