// The waits between resume attempts: the configured delay, then twice the one
// before, within [floor, cap], each less up to a tenth of itself as jitter (whole
// milliseconds, never below floor). A fresh Backoff starts again from the delay.
#pragma once

#include <chrono>
#include <functional>

namespace tev {

constexpr std::chrono::nanoseconds kMinResumeDelay = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kMaxResumeDelay = std::chrono::minutes(5);

class Backoff {
 public:
  // random yields a fraction in [0, 1); by default a per-thread generator's.
  Backoff(std::chrono::nanoseconds delay, std::chrono::nanoseconds floor, std::chrono::nanoseconds cap,
          std::function<double()> random = nullptr);
  std::chrono::nanoseconds Next();

 private:
  std::chrono::nanoseconds nominal_;
  std::chrono::nanoseconds floor_;
  std::chrono::nanoseconds cap_;
  std::function<double()> random_;
};

}  // namespace tev
