// Runs a list of jobs on a few owned threads at once and hears of each one's end
// in list order, so that work done side by side can be told as if done in turn.
#pragma once

#include <cstddef>
#include <functional>

namespace tev {

// Calls work(i) for every i below count, at most maxThreads of them at once
// (at least one), each on a thread of its own that ends before this returns.
// On the calling thread, finished(i) is called in order of i, as soon as work(i)
// and every work before it are done. Returns once every finished was called.
// The wait is as bounded as the slowest work: nothing else holds it up.
void RunSideBySide(size_t count, size_t maxThreads, const std::function<void(size_t)>& work,
                   const std::function<void(size_t)>& finished);

}  // namespace tev
