// Runs the tool calls of one model reply side by side, at most a given number
// at once, each on a thread of the batch.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace tev {

// The most tool calls of one reply that may run at once (TEV_PARALLEL_TOOL_CALLS).
constexpr size_t kMaxParallelToolCalls = 32;

class CallBatch {
 public:
  // ctx's end ends every wait of Start and Wait; calls already running are not
  // stopped by it (a tool call ends with its client's close or its own time-out).
  CallBatch(const CancelToken& ctx, size_t limit);
  // Joins the batch's threads, so it waits for calls still running.
  ~CallBatch();
  CallBatch(const CallBatch&) = delete;
  CallBatch& operator=(const CallBatch&) = delete;

  // Waits until fewer than the limit run, then runs announce here and call on
  // a thread of the batch (at most the limit of them, each reused), so nothing
  // call does comes before what announce does. False, neither run, when ctx
  // ended first.
  bool Start(const std::function<void()>& announce, std::function<void()> call);
  // Whether Start would wait now.
  bool Full();
  // Waits until every started call has returned; false when ctx ended first.
  bool Wait();

 private:
  void serve();

  CancelToken ctx_;
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool cancelled_ = false;  // set by ctx's callback: ctx is never asked under mu_
  bool closing_ = false;
  size_t unfinished_ = 0;  // started calls that have not returned, queued ones included
  std::deque<std::function<void()>> queued_;
  std::vector<std::thread> threads_;
  CallbackID onCancel_ = 0;
};

}  // namespace tev
