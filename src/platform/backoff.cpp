#include "platform/backoff.h"

#include <algorithm>
#include <utility>

#include "base/sync.h"

namespace tev {

Backoff::Backoff(std::chrono::nanoseconds delay, std::chrono::nanoseconds floor, std::chrono::nanoseconds cap,
                 std::function<double()> random)
    : nominal_(std::clamp(delay, floor, std::max(floor, cap))), floor_(floor), cap_(std::max(floor, cap)),
      random_(std::move(random)) {
  if (!random_) random_ = [] { return static_cast<double>(RandomIndex(1000)) / 1000.0; };
}

std::chrono::nanoseconds Backoff::Next() {
  using std::chrono::milliseconds;
  auto nominal = nominal_;
  nominal_ = nominal_ >= cap_ / 2 ? cap_ : nominal_ * 2;
  double fraction = std::clamp(random_(), 0.0, 1.0);
  auto jitter = std::chrono::duration_cast<milliseconds>(nominal * fraction / 10);
  // Whole milliseconds, so the logged delay is exactly the one waited.
  auto wait = std::chrono::duration_cast<milliseconds>(nominal - jitter);
  return std::max<std::chrono::nanoseconds>(wait, floor_);
}

}  // namespace tev
