/*
 * Runs the agent as a child process against a fake platform and a fake model, and turns each run
 * into one row of text. A load run pushes notifications on a fixed schedule, counts the model's
 * answers and takes the queue's figures from the agent's log. A start-up run times the launch and
 * asks the platform how the subscriptions went. Each run builds its own platform, model and
 * directory, so no count carries over, and a failed start becomes a row holding the error while
 * the remaining runs go on.
 */
#include "team_bench.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "agent_run.h"
#include "child_process.h"
#include "fake_services.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
// The cast is needed because a duration in double does not convert implicitly to the clock's
// integer ticks; after(0.2) is 200 ms.
Clock::duration after(double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

// What the agent's log says of its queues.
struct QueueLog {
  long peak = 0;       // the largest "(queue size: N)"
  long dropped = 0;    // "queue is full, dropping event" warnings
  long discarded = 0;  // "Discarded N queued event(s) at shutdown"
};

// Reads the log from its beginning on every call, so the figures are totals so far and must not be
// added up across calls. A file that cannot be opened gives zeros.
QueueLog readQueueLog(const std::string& path) {
  QueueLog q;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    // 13 is the length of the searched text, so atol starts at the digits and stops at the
    // bracket: "(queue size: 7)" gives 7.
    if (size_t at = line.find("(queue size: "); at != std::string::npos)
      q.peak = std::max(q.peak, std::atol(line.c_str() + at + 13));
    if (line.find("queue is full, dropping event") != std::string::npos) q.dropped++;
    if (size_t at = line.find("Discarded "); at != std::string::npos &&
                                             line.find("queued event(s) at shutdown") != std::string::npos)
      q.discarded += std::atol(line.c_str() + at + 10);
  }
  return q;
}

// Threads enough for every worker's connections to the model and the platform.
constexpr size_t kServerThreads = 64;
// A worker that waits out each reply gets through at most one a second, so at 5 events a second 4
// workers fall behind and 8 can keep up.
constexpr auto kModelThinks = std::chrono::milliseconds(1000);

void loadRun(Rows& rows, const TeamBenchOptions& o, int workers) {
  const std::string title = "(w) " + std::to_string(workers) + " worker(s)";
  Platform platform(PlatformShape{.tools = 3, .resultBytes = 165, .threads = kServerThreads});
  Model model(true, kModelThinks, kServerThreads);
  TempDir dir;
  // Declared after the servers and the directory, so on every return the agent is destroyed before
  // what it uses.
  Agent a = StartAgent({o.agent}, platform, model, dir.path(), {{"TEV_WORKERS", std::to_string(workers)}}, 20s);
  if (!a.error.empty()) {
    rows.emplace_back(title, a.error);
    return;
  }
  // Rounded rather than truncated, so a product that lands just under 20 still gives 20 events.
  const auto count = static_cast<size_t>(std::llround(o.rate * o.arrivalSeconds));
  const auto start = Clock::now();
  const auto at = [&](double s) { return start + after(s); };
  for (size_t i = 0; i < count; i++) {
    // Each event is due at a time counted from the start, so a slow push does not shift the later
    // ones: at 5 a second, event 7 is due at 1.4 s.
    std::this_thread::sleep_until(at(double(i) / o.rate));
    platform.Push(a.session, frame(notification(static_cast<int>(i))));
  }
  std::this_thread::sleep_until(at(o.arrivalSeconds));
  const size_t inWindow = model.Answered();
  // Once every event is answered or dropped there is nothing left to wait for.
  const auto drainEnd = Clock::now() + after(o.drainSeconds);
  while (Clock::now() < drainEnd) {
    // Dropped events never get an answer; without counting them, a run with a full queue would
    // wait out the whole drain time.
    if (model.Answered() + static_cast<size_t>(readQueueLog(a.log).dropped) >= count) break;
    std::this_thread::sleep_for(50ms);
  }
  const size_t answered = model.Answered();
  const double last = answered > 0 ? seconds(model.LastAnswer() - start) : 0;
  // The agent must have stopped before the log is read again, or the line about discarded events
  // could be missing.
  a.child->Stop();
  const QueueLog q = readQueueLog(a.log);
  // What no other count explains: 20 sent, 12 answered, 3 dropped and 1 discarded leave 4. Signed,
  // so a mismatch shows as a negative number instead of wrapping.
  const long unfinished = static_cast<long>(count) - static_cast<long>(answered) - q.dropped - q.discarded;
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "%.2f events/s answered during the arrivals (%zu of %zu); %zu answered in all, the last %.1f s after "
                "the first event (%.2f/s); task queue peak %ld; %ld dropped (queue full), %ld discarded at shutdown, "
                "%ld under way at shutdown; at most %zu model request(s) in flight",
                double(inWindow) / o.arrivalSeconds, inWindow, count, answered, last, last > 0 ? answered / last : 0.0,
                q.peak, q.dropped, q.discarded, unfinished, model.PeakInFlight());
  rows.emplace_back(title, buf);
}

constexpr auto kSubscribeDelay = std::chrono::milliseconds(2);

void startUpRun(Rows& rows, const TeamBenchOptions& o, size_t resources) {
  const std::string title = "(s) start-up, " + std::to_string(resources) + " resources";
  Platform platform(PlatformShape{.resources = resources, .subscribeDelay = kSubscribeDelay});
  Model model(false);
  TempDir dir;
  const auto start = Clock::now();
  // One at a time, 5,000 subscriptions take 10 s of delays alone.
  Agent a = StartAgent({o.agent}, platform, model, dir.path(), {}, 120s);
  const auto listening = Clock::now();
  if (!a.error.empty()) {
    rows.emplace_back(title, a.error);
    return;
  }
  // Measured by the platform from the stream's opening, so the launch before it is left out.
  const SubscribeTimes sub = platform.Subscriptions();
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "%.3f s to \"Listening for events.\"; %.3f s from the stream's open to the last subscription "
                "answered (%zu answered, at most %zu waiting at once; one at a time waits at least %.3f s)",
                seconds(listening - start), seconds(sub.lastAnswered - sub.streamOpened), sub.answered,
                sub.peakWaiting, double(resources) * seconds(kSubscribeDelay));
  rows.emplace_back(title, buf);
}

}  // namespace

void BenchLoad(Rows& rows, const TeamBenchOptions& o) {
  for (int workers : o.workers) loadRun(rows, o, workers);
}

void BenchStartUp(Rows& rows, const TeamBenchOptions& o) {
  for (size_t resources : o.resources) startUpRun(rows, o, resources);
}

}  // namespace bench
