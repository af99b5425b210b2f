/*
 * Exercises a Worker whose threads share a task queue and a message queue and run events with
 * equal keys one at a time, in arrival order. The key is the value found in the event's JSON at a
 * configured pointer; an event whose key is running is parked outside the queue until its turn.
 * Handlers note what they do in a Recorder or block on a Gate, so a test can hold the pool in a
 * known state and then look at its queues, logs, figures and heartbeats. The usual order of calls
 * is SetupQueues, Start, QueueEvent and Stop; some tests queue before Start to settle arrival
 * order.
 */
#include "agent/worker_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <cctype>
#include <condition_variable>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/worker.h"
#include "base/figures.h"
#include "base/log.h"
#include "base/memory.h"
#include "test_util.h"

namespace tev {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;

// What the handlers saw: starts and ends in one order, and every overlap.
class Recorder {
 public:
  // Called by a handler on entry, and paired with End on the same line. The line's counter is
  // raised after its old value is tested, so a second start before the first has ended is recorded
  // as an overlap. The order in starts_ is the order in which handlers got the lock.
  void Start(const std::string& name, const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    starts_.push_back(name);
    if (running_[line]++ > 0) overlaps_.push_back(name);
    busy_++;
    maxBusy_ = std::max(maxBusy_, busy_);
  }
  void End(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    running_[line]--;
    busy_--;
  }
  // Returns a copy made under the lock, because tests poll this while handlers are still adding to
  // the vector.
  std::vector<std::string> Starts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }
  std::vector<std::string> Overlaps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return overlaps_;
  }
  int MaxBusy() const {
    std::lock_guard<std::mutex> lock(mu_);
    return maxBusy_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> starts_;
  std::map<std::string, int> running_;
  std::vector<std::string> overlaps_;
  int busy_ = 0;
  int maxBusy_ = 0;
};

// Lets blocked handlers go when the test says so, or when their event is cancelled.
class Gate {
 public:
  // Stays open once opened, so a handler that arrives later passes straight through.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Blocks a handler until Open or cancellation. Returns OK if the gate is open, even when the
  // token is cancelled as well, and a kCanceled error otherwise.
  Status Wait(const CancelToken& ctx) {
    // Set under mu_ by the callback: asking the signal under mu_ would take its
    // lock inside ours, the reverse of the callback's order.
    auto closed = std::make_shared<bool>(false);
    // Registered before this thread takes mu_, which the callback locks for itself. The flag is
    // captured as a shared pointer by value, so it stays valid for a callback that is still
    // running when Wait returns.
    CallbackID id = ctx.Done().OnClose([this, closed] {
      std::lock_guard<std::mutex> lock(mu_);
      *closed = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before sleeping, so an Open or a cancellation that came earlier is
    // not missed.
    cv_.wait(lock, [&] { return open_ || *closed; });
    bool cancelled = !open_;
    // mu_ is released before the signal is touched again, which keeps the lock order described
    // above.
    lock.unlock();
    // The callback refers to this gate, so it must not stay registered on a token that could
    // outlive the gate.
    ctx.Done().RemoveCallback(id);
    if (cancelled) return Error(ErrorKind::kCanceled, CancelToken::kCanceled);
    return OK();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Ev {
  std::string uri;
  std::string data;
  std::string line;  // which events must run one at a time, in order
};

// The URI decides the queue: tasks go to the task queue and messages to the message queue. The
// number makes each URI unique within a test.
std::string taskURI(int i) { return "tev://tasks/taskUpdated/" + std::to_string(i); }
std::string messageURI(int i) { return "tev://messages/messageAdded/" + std::to_string(i); }

// Order must hold across the two queues as well as within one. In the first case the events for
// "a" arrive as task 1, message 2, task 4, message 5, task 8 and must start in that order although
// four workers are free. Events without a usable key share the empty line and run one at a time
// too. In the nested case the top-level id is the same everywhere, so reading the wrong field
// would put unrelated events in one line.
TEST(WorkerPoolTest, EqualKeysRunOneAtATimeInArrivalOrderAcrossBothQueues) {
  struct Case {
    const char* name;
    std::string orderKey;
    std::vector<Ev> events;
  } cases[] = {
      {"one id in both queues, among others",
       "/id",
       {{taskURI(1), R"({"id":"a"})", "a"},
        {messageURI(2), R"({"id":"a"})", "a"},
        {messageURI(3), R"({"id":"b"})", "b"},
        {taskURI(4), R"({"id":"a"})", "a"},
        {messageURI(5), R"({"id":"a"})", "a"},
        {taskURI(6), R"({"id":"b"})", "b"},
        {messageURI(7), R"({"id":"c"})", "c"},
        {taskURI(8), R"({"id":"a"})", "a"}}},
      {"keyless and non-JSON contents share one line",
       "/id",
       {{messageURI(1), "not json", ""},
        {taskURI(2), "{}", ""},
        {messageURI(3), R"({"other":1})", ""},
        {taskURI(4), "", ""},
        {messageURI(5), R"({"id":"x"})", "x"},
        {taskURI(6), "[1]", ""}}},
      {"a nested pointer",
       "/task/id",
       {{taskURI(1), R"({"task":{"id":1},"id":"same"})", "1"},
        {messageURI(2), R"({"task":{"id":2},"id":"same"})", "2"},
        {taskURI(3), R"({"task":{"id":1},"id":"same"})", "1"},
        {messageURI(4), R"({"task":{"id":2}})", "2"},
        {taskURI(5), R"({"task":{"id":1}})", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Recorder recorder;
    // Maps each URI back to its expected line, so URIs must be unique within a case. It is filled
    // before the worker starts and only read with at() afterwards, so the handlers need no lock
    // for it.
    std::map<std::string, std::string> lineOf;
    for (const Ev& e : c.events) lineOf[e.uri] = e.line;
    Worker worker(
        [&](const CancelToken&, const QueuedEvent& event) {
          const std::string& line = lineOf.at(event.URI);
          recorder.Start(event.URI, line);
          // Holds the line long enough for a wrongly released second event to start and be
          // recorded as an overlap.
          std::this_thread::sleep_for(15ms);
          recorder.End(line);
          return OK();
        },
        nullptr, WorkerOptions{4, c.orderKey});
    worker.SetupQueues(100);
    // All queued before any worker looks: the order must come from arrival, not from the queues' pick.
    for (const Ev& e : c.events) worker.QueueEvent(e.uri, e.data);
    CancelToken root;
    worker.Start(root);
    ASSERT_TRUE(Eventually([&] { return recorder.Starts().size() == c.events.size(); }));
    worker.Stop();

    EXPECT_EQ(recorder.Overlaps(), std::vector<std::string>{});
    // Starts are grouped by line before they are compared, because the order between different
    // lines is free.
    std::map<std::string, std::vector<std::string>> want, got;
    for (const Ev& e : c.events) want[e.line].push_back(e.uri);
    for (const std::string& uri : recorder.Starts()) got[lineOf.at(uri)].push_back(uri);
    EXPECT_EQ(got, want);
    // Each event reached a handler, so Stop must have found nothing left to discard.
    EXPECT_FALSE(logs.Contains("Discarded"));
  }
}

// Five distinct keys for three workers: three events start and block, and two have to wait.
TEST(WorkerPoolTest, DistinctKeysRunAtOnceUpToTheWorkers) {
  Recorder recorder;
  Gate gate;
  std::atomic<int> done{0};
  Worker worker(
      [&](const CancelToken& ctx, const QueuedEvent& event) {
        recorder.Start(event.URI, event.Key);
        Status st = gate.Wait(ctx);
        recorder.End(event.Key);
        done++;
        return st;
      },
      nullptr, WorkerOptions{3, "/id"});
  worker.SetupQueues(10);
  CancelToken root;
  worker.Start(root);
  for (int i = 0; i < 5; i++) worker.QueueEvent(taskURI(i), R"({"id":)" + std::to_string(i) + "}");
  ASSERT_TRUE(Eventually([&] { return recorder.Starts().size() == 3; }));
  // The other two wait for a worker, not for each other.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder.Starts().size(), 3u);
  EXPECT_EQ(worker.taskQueue()->Len(), 2u);
  // The two waiting events stay in the queue. Only events whose key is already running are parked,
  // and here no key repeats.
  EXPECT_EQ(worker.Parked(), 0u);
  // The newlines on both sides match a whole line, so a value such as 30 or a longer figure name
  // does not pass for it.
  EXPECT_NE(Figures().Render().find("\ntev_workers_busy 3\n"), std::string::npos) << Figures().Render();
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return done.load() == 5; }));
  EXPECT_EQ(recorder.MaxBusy(), 3);
  // Polled, because done is raised inside the handler and the worker is counted as busy until
  // shortly after that.
  ASSERT_TRUE(Eventually([&] { return Figures().Render().find("\ntev_workers_busy 0\n") != std::string::npos; }));
  worker.Stop();
}

// A hot key fills the parked set; past its bound nothing more leaves the
// queue, and what waits out of the queue still counts toward its capacity
// and toward what shutdown discards.
TEST(WorkerPoolTest, ParkedEventsAreBoundedAndCountAsQueued) {
  LogCapture logs;
  Gate gate;
  std::atomic<int> started{0};
  Worker worker(
      [&](const CancelToken& ctx, const QueuedEvent&) {
        started++;
        return gate.Wait(ctx);
      },
      nullptr, WorkerOptions{2, "/id"});
  // The numbers follow from one key for every event. With capacity bound + 3, one event runs,
  // bound events are parked and two stay in the channel. The queue's own length counts parked and
  // queued ones together, bound + 2.
  const size_t bound = 2 * WorkerPool::kParkedPerWorker;
  const size_t capacity = bound + 3;
  worker.SetupQueues(static_cast<int64_t>(capacity));
  CancelToken root;
  worker.Start(root);
  // Even if no worker has taken an event yet, these fill the queue exactly, so none is dropped.
  for (size_t i = 0; i < capacity; i++) worker.QueueEvent(taskURI(static_cast<int>(i)), R"({"id":"hot"})");
  ASSERT_TRUE(Eventually([&] { return started.load() == 1 && worker.Parked() == bound; }));
  // Time for the second worker to go past the bound, if it were going to.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(worker.Parked(), bound);
  EXPECT_EQ(started.load(), 1);
  // One runs, bound wait out of the queue, the rest in it.
  EXPECT_EQ(worker.taskQueue()->Channel().Len(), capacity - 1 - bound);
  EXPECT_EQ(worker.taskQueue()->Len(), capacity - 1);

  // One place is left, as the running event no longer counts. This event takes it and the next is
  // dropped, although their key is idle: parked events hold their share of the capacity, so a hot
  // key cannot make the queue grow beyond it.
  worker.QueueEvent(taskURI(100), R"({"id":"other"})");
  EXPECT_TRUE(logs.Contains("Queued event in task queue: " + taskURI(100) + " (queue size: " +
                            std::to_string(capacity) + ")"));
  worker.QueueEvent(taskURI(101), R"({"id":"other"})");
  EXPECT_TRUE(logs.Contains("Warning: task queue is full, dropping event: " + taskURI(101)));
  // The other queue has room of its own.
  worker.QueueEvent(messageURI(102), R"({"id":"hot"})");
  EXPECT_TRUE(logs.Contains("Queued event in message queue: " + messageURI(102) + " (queue size: 1)"));

  // Stopping ends the blocked handler at once, and counts every event that never started.
  const auto before = std::chrono::steady_clock::now();
  // The gate is not opened, so Stop has to cancel the token to end the running handler. Discarded
  // are the capacity - 1 waiting hot events, task 100 and message 102, which makes capacity + 1;
  // the running event is not among them.
  worker.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(logs.Contains("Discarded " + std::to_string(capacity + 1) + " queued event(s) at shutdown"))
      << ::testing::PrintToString(logs.Lines());
  EXPECT_EQ(worker.taskQueue()->Len(), 0u);
}

// Six distinct keys on four workers leave four handlers blocked and two events queued.
TEST(WorkerPoolTest, StopIsPromptWhileEveryWorkerBlocksOnItsToken) {
  LogCapture logs;
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  Worker worker(
      [&](const CancelToken& ctx, const QueuedEvent&) {
        started++;
        Status st = gate.Wait(ctx);
        // Gate reports cancellation as an error status, so this counts the handlers that ended
        // through their token.
        if (!st) cancelled++;
        return st;
      },
      nullptr, WorkerOptions{4, "/id"});
  worker.SetupQueues(10);
  CancelToken root;
  worker.Start(root);
  for (int i = 0; i < 6; i++) worker.QueueEvent(messageURI(i), R"({"id":)" + std::to_string(i) + "}");
  ASSERT_TRUE(Eventually([&] { return started.load() == 4; }));
  const auto before = std::chrono::steady_clock::now();
  worker.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(cancelled.load(), 4);
  // Still four: a worker freed by the cancellation must not go on to pick up one of the two
  // waiting events.
  EXPECT_EQ(started.load(), 4);
  EXPECT_TRUE(logs.Contains("Discarded 2 queued event(s) at shutdown"));
  EXPECT_TRUE(logs.Contains("Agent queue processor stopped"));
}

// With capacity 0 an event is taken only by a worker that is free for it, as
// the single worker's queue hands one to its idle worker.
TEST(WorkerPoolTest, CapacityZeroAcceptsOnlyWhatAnIdleWorkerTakes) {
  LogCapture logs;
  Gate gate;
  std::atomic<int> started{0};
  Worker worker(
      [&](const CancelToken& ctx, const QueuedEvent&) {
        started++;
        return gate.Wait(ctx);
      },
      nullptr, WorkerOptions{2, "/id"});
  worker.SetupQueues(0);
  CancelToken root;
  worker.Start(root);
  for (int i = 1; i <= 2; i++) {
    const std::string uri = taskURI(i);
    // With no buffer, an event is dropped unless a worker is already waiting for it, and the test
    // cannot see when that is. So the event is offered again until the log shows that it was
    // accepted. The check in front keeps an accepted event from being queued twice.
    ASSERT_TRUE(Eventually([&] {
      if (!logs.Contains("Queued event in task queue: " + uri)) worker.QueueEvent(uri, R"({"id":)" + std::to_string(i) + "}");
      return logs.Contains("Queued event in task queue: " + uri + " (queue size: 0)");
    }));
    // Waits until the handler has the event, so the next round can only be served by the other
    // worker.
    ASSERT_TRUE(Eventually([&] { return started.load() == i; }));
  }
  // Both workers are blocked now, so an event for either queue finds no taker and is dropped,
  // whatever its key.
  worker.QueueEvent(taskURI(3), R"({"id":3})");
  worker.QueueEvent(messageURI(4), R"({"id":4})");
  EXPECT_TRUE(logs.Contains("Warning: task queue is full, dropping event: " + taskURI(3)));
  EXPECT_TRUE(logs.Contains("Warning: message queue is full, dropping event: " + messageURI(4)));
  gate.Open();
  worker.Stop();
  EXPECT_EQ(started.load(), 2);
  EXPECT_FALSE(logs.Contains("Discarded"));
}

TEST(WorkerPoolTest, MemoryIsGivenBackOnlyOnceTheWholePoolIsIdle) {
  std::atomic<int> released{0};
  // Declared before the worker, so it is destroyed after it; the worker holds a pointer to it and
  // the handlers call it. The same order of declaration applies to the gates. The release callback
  // only counts here.
  MemoryPolicy memory(10ms, [&] { released++; });
  Gate slow;
  std::atomic<int> done{0};
  Worker worker(
      [&](const CancelToken& ctx, const QueuedEvent& event) {
        Status st = OK();
        // Key holds the JSON text of the value, so a string key includes its quotes.
        if (event.Key == "\"slow\"") st = slow.Wait(ctx);
        // Both events report a size well above the large-event limit. The fast one alone would
        // therefore be enough for a release if a single idle worker counted as an idle pool.
        memory.EventEnded(2 * MemoryPolicy::kLargeEventBytes);
        done++;
        return st;
      },
      &memory, WorkerOptions{2, "/id"});
  worker.SetupQueues(10);
  CancelToken root;
  worker.Start(root);
  worker.QueueEvent(taskURI(1), R"({"id":"slow"})");
  worker.QueueEvent(taskURI(2), R"({"id":"fast"})");
  ASSERT_TRUE(Eventually([&] { return done.load() == 1; }));
  // One worker is idle, far past the idle delay, but the pool is not.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(released.load(), 0);
  slow.Open();
  ASSERT_TRUE(Eventually([&] { return released.load() == 1; }));
  // Several idle delays pass without a second release: two large events followed by one idle spell
  // give memory back once.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(released.load(), 1);
  worker.Stop();
}

// A heartbeat is fresh if it was renewed within the last 20 ms. Idle workers keep renewing theirs
// while they wait; a worker inside a handler does not, and that tells a stuck one from a quiet
// one.
TEST(WorkerPoolTest, OneStuckWorkerStallsThePoolWhileIdleOnesStayFresh) {
  Gate gate;
  std::atomic<int> started{0};
  Worker worker(
      [&](const CancelToken& ctx, const QueuedEvent&) {
        started++;
        return gate.Wait(ctx);
      },
      nullptr, WorkerOptions{3, "/id"});
  worker.SetupQueues(10);
  CancelToken root;
  worker.Start(root);
  const std::vector<const Heartbeat*> beats = worker.Progress();
  ASSERT_EQ(beats.size(), 3u);
  // Adds up booleans, giving the number of fresh heartbeats at this moment.
  auto fresh = [&] {
    size_t n = 0;
    for (const Heartbeat* b : beats) n += b->Fresh(Heartbeat::Clock::now(), 20ms);
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return fresh() == 3; }));
  // Longer than the 20 ms window, so the three beats can only be fresh if the idle workers renewed
  // them meanwhile.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fresh(), 3u) << "idle workers are waiting, not stuck";
  worker.QueueEvent(taskURI(1), R"({"id":1})");
  ASSERT_TRUE(Eventually([&] { return started.load() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fresh(), 2u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return fresh() == 3; }));
  worker.Stop();
  // A stopped worker must not look alive. The beats are read after Stop but while worker still
  // exists, since they are pointers obtained from it.
  EXPECT_EQ(fresh(), 0u);
}

// Standard error goes to a file while alive.
class StderrToFile {
 public:
  StderrToFile() {
    // A writable array and not a literal, because mkstemp replaces the X's in place with the name
    // it chose.
    char path[] = "/tmp/tev-pool-log-XXXXXX";
    int fd = mkstemp(path);
    path_ = path;
    // Keeps a second descriptor to the real standard error, so that it can be put back after dup2
    // replaces descriptor 2.
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    // Descriptor 2 now refers to the file as well, so closing fd does not end the capture.
    close(fd);
  }
  ~StderrToFile() {
    Restore();
    std::remove(path_.c_str());
  }
  // May be called more than once: saved_ turns to -1 the first time, and later calls, including
  // the one from the destructor, do nothing.
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Four threads write long lines at once, half of them through a LogBatch and half directly. Every
// line must arrive whole and once, which is checked on the text that reached standard error.
TEST(WorkerPoolTest, LinesOfWorkersLoggingAtOnceNeverTear) {
  constexpr int kWorkers = 4;
  constexpr int kLines = 150;
  // Past the batch's flush size, so that batches of two threads are written while others gather.
  const std::string payload(1500, 'x');
  std::vector<std::string> lines;
  {
    // Declared before the worker, so the worker is destroyed first and its last lines still go to
    // the file. The lines are copied out before the end of this scope removes the file.
    StderrToFile captured;
    std::atomic<int> done{0};
    Worker worker(
        [&](const CancelToken&, const QueuedEvent& event) {
          for (int i = 0; i < kLines; i++) {
            // Lives for one iteration, so a batch holds a single line here. Even lines use a batch
            // and odd lines do not, which mixes both ways of writing within one thread.
            std::optional<LogBatch> batch;
            if (i % 2 == 0) batch.emplace();
            Log(event.Key + " line " + std::to_string(i) + " " + payload);
          }
          done++;
          return OK();
        },
        nullptr, WorkerOptions{kWorkers, "/id"});
    worker.SetupQueues(10);
    // The keys w0 to w3 differ, so all four events can run at once; with one shared key the
    // threads would take turns and nothing could tear.
    for (int w = 0; w < kWorkers; w++) worker.QueueEvent(taskURI(w), R"({"id":"w)" + std::to_string(w) + "\"}");
    CancelToken root;
    worker.Start(root);
    ASSERT_TRUE(Eventually([&] { return done.load() == kWorkers; }));
    worker.Stop();
    // Standard error is put back before the checks, so that their failure messages reach the
    // terminal and not the file.
    captured.Restore();
    lines = captured.Lines();
  }
  // "YYYY/MM/DD HH:MM:SS " in front of every line: a torn line has text where the date goes.
  auto dated = [](const std::string& line) {
    // A d stands for one digit and other characters for themselves. The shape is 20 characters
    // long, which is why the text is taken from position 20 below.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); i++) {
      bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
      if (!ok) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    ASSERT_TRUE(dated(line)) << line.substr(0, 80);
    const std::string text = line.substr(20);
    // Keeps the handlers' lines, which begin with a quoted key such as "w0". The pool's own
    // messages need only the date.
    if (text.rfind("\"w", 0) != 0) continue;
    // Everything after the last space has to be the payload of 1500 characters. A shorter tail
    // means a cut line, a longer one that another line ran into it.
    ASSERT_EQ(text.size() - text.rfind(' ') - 1, payload.size()) << text.substr(0, 40);
    EXPECT_TRUE(seen.insert(text.substr(0, text.rfind(' '))).second);
  }
  // 4 * 150 = 600 different lines, so none was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWorkers * kLines));
}

}  // namespace
}  // namespace tev
