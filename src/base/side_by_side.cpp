#include "base/side_by_side.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tev {

void RunSideBySide(size_t count, size_t maxThreads, const std::function<void(size_t)>& work,
                   const std::function<void(size_t)>& finished) {
  if (count == 0) return;
  std::mutex mu;
  std::condition_variable doneCV;
  size_t next = 0;  // the first job no thread has taken
  std::vector<bool> done(count, false);

  // Each thread takes the next job until none is left, so a slow job holds up
  // only its own thread.
  auto runner = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next == count) return;
        i = next++;
      }
      work(i);
      {
        std::lock_guard<std::mutex> lock(mu);
        done[i] = true;
      }
      doneCV.notify_one();
    }
  };
  std::vector<std::thread> threads;
  const size_t n = std::min(count, std::max<size_t>(maxThreads, 1));
  threads.reserve(n);
  for (size_t t = 0; t < n; t++) threads.emplace_back(runner);

  for (size_t i = 0; i < count; i++) {
    {
      std::unique_lock<std::mutex> lock(mu);
      doneCV.wait(lock, [&] { return done[i]; });
    }
    finished(i);
  }
  for (auto& t : threads) t.join();
}

}  // namespace tev
