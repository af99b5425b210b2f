/*
 * Keeps glibc's malloc to a single arena with fixed thresholds, and decides when its free memory
 * goes back to the system. EventEnded gathers a count and a maximum under mu_, WorkerWaits turns
 * them into a release now, a time to wait or nothing, and WorkerIdle carries out a postponed
 * release.
 */
#include "base/memory.h"

#include <malloc.h>

#include <utility>

namespace tev {

void SetUpAllocator() {
  ::mallopt(M_ARENA_MAX, 1);
  // Fixed thresholds: left to adapt, they rise with every large block freed.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimBytes));
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

MemoryPolicy::MemoryPolicy(std::chrono::milliseconds idleRelease, std::function<void()> release)
    : idleRelease_(idleRelease), release_(std::move(release)) {}

void MemoryPolicy::StartUpEnded() { release_(); }

void MemoryPolicy::EventEnded(size_t handledBytes) {
  std::lock_guard<std::mutex> lock(mu_);
  events_++;
  if (handledBytes > largestBytes_) largestBytes_ = handledBytes;
}

std::optional<std::chrono::milliseconds> MemoryPolicy::WorkerWaits() {
  std::unique_lock<std::mutex> lock(mu_);
  // Stays set across calls, so small events after a large one postpone its release without
  // cancelling it.
  if (largestBytes_ >= kLargeEventBytes) releaseWhenIdle_ = true;
  bool now = events_ > kLongRun || (releaseWhenIdle_ && idleRelease_.count() == 0);
  events_ = 0;
  largestBytes_ = 0;
  if (now) releaseWhenIdle_ = false;
  bool later = releaseWhenIdle_;
  // release_ runs unlocked, so a slow trim doesn't hold up EventEnded.
  lock.unlock();
  if (now) release_();
  if (!later) return std::nullopt;
  return idleRelease_;
}

void MemoryPolicy::WorkerIdle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!releaseWhenIdle_) return;
    releaseWhenIdle_ = false;
  }
  release_();
}

void MemoryPolicy::NotificationsDrained(size_t taken) {
  if (taken >= kBurstItems) release_();
}

}  // namespace tev
