// The concurrency kit: a one-shot done signal, cancellation tokens with children,
// a bounded closable queue with a non-blocking put, and Select, a wait on whichever
// of several sources is ready first (a uniformly random pick among those ready together).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tev {

using CallbackID = uint64_t;

// Closed once, never reopened; closing wakes every waiter. Copies share the signal.
class DoneSignal {
 public:
  DoneSignal();

  // Returns true for the call that actually closed it.
  bool Close() const;
  bool IsClosed() const;
  // Blocks until closed or the timeout passes; true when closed.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;

  // fn runs once when the signal closes (at once, on this thread, if it is closed
  // already; then 0 is returned). It runs under the signal's lock: keep it short
  // and never touch this signal from it.
  CallbackID OnClose(std::function<void()> fn) const;
  void RemoveCallback(CallbackID id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Cancellation token. A default-constructed token is a root that only its own
// Cancel ends; Child() tokens end with their parent or by their own Cancel.
class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = default;
  CancelToken& operator=(const CancelToken&) = default;

  CancelToken Child() const;
  void Cancel() const;
  bool Cancelled() const;
  const DoneSignal& Done() const;

  // The error text of an operation ended by cancellation.
  static constexpr const char* kCanceled = "context canceled";

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace detail {

class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool Ready() = 0;
  // Takes what is ready; false if another consumer was quicker.
  virtual bool Take() = 0;
  virtual CallbackID Subscribe(std::function<void()> fn) = 0;
  virtual void Unsubscribe(CallbackID id) = 0;
  virtual void SetWaiting(bool waiting) {}
};

}  // namespace detail

// Bounded FIFO queue. TryPut never blocks. With capacity 0 a put succeeds only as
// a direct hand-over to a receiver that is waiting in Select at that moment; such
// handed-over items are not counted by Len.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  bool TryPut(T item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    if (items_.empty() && handoff_.size() < waiters_) {
      handoff_.push_back(std::move(item));
    } else if (items_.size() < capacity_) {
      items_.push_back(std::move(item));
    } else {
      return false;
    }
    notifyLocked();
    return true;
  }

  std::optional<T> TryGet() {
    std::lock_guard<std::mutex> lock(mu_);
    return takeLocked();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    notifyLocked();
  }

  bool IsClosed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  size_t Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  template <typename U>
  friend class RecvSource;

  std::optional<T> takeLocked() {
    std::deque<T>& from = !handoff_.empty() ? handoff_ : items_;
    if (from.empty()) return std::nullopt;
    std::optional<T> item(std::move(from.front()));
    from.pop_front();
    return item;
  }

  void notifyLocked() {
    for (auto& [id, fn] : callbacks_) fn();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::deque<T> handoff_;
  size_t waiters_ = 0;
  bool closed_ = false;
  CallbackID nextID_ = 1;
  std::map<CallbackID, std::function<void()>> callbacks_;
};

// Select's view of a queue: ready when an item waits or the queue is closed.
template <typename T>
class RecvSource : public detail::Waitable {
 public:
  RecvSource(Queue<T>& q, std::optional<T>& out, bool& closed) : q_(q), out_(out), closed_(closed) {}
  bool Ready() override {
    std::lock_guard<std::mutex> lock(q_.mu_);
    return !q_.items_.empty() || !q_.handoff_.empty() || q_.closed_;
  }
  bool Take() override {
    std::lock_guard<std::mutex> lock(q_.mu_);
    out_ = q_.takeLocked();
    if (out_) {
      closed_ = false;
      return true;
    }
    closed_ = q_.closed_;
    return closed_;
  }
  CallbackID Subscribe(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(q_.mu_);
    CallbackID id = q_.nextID_++;
    q_.callbacks_.emplace(id, std::move(fn));
    return id;
  }
  void Unsubscribe(CallbackID id) override {
    std::lock_guard<std::mutex> lock(q_.mu_);
    q_.callbacks_.erase(id);
  }
  void SetWaiting(bool waiting) override {
    std::lock_guard<std::mutex> lock(q_.mu_);
    if (waiting) {
      q_.waiters_++;
    } else {
      q_.waiters_--;
    }
  }

 private:
  Queue<T>& q_;
  std::optional<T>& out_;
  bool& closed_;
};

// Waits for the first of several sources. Build it, add sources, call Wait once.
//   Select sel;
//   int cancelled = sel.Done(token.Done());
//   int got = sel.Recv(queue, item, closed);
//   int timer = sel.After(std::chrono::seconds(10));
//   int which = sel.Wait();
class Select {
 public:
  Select();
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  int Done(const DoneSignal& signal);
  // On a pick: item holds the item taken, or is empty with closed true when the
  // queue is closed and drained.
  template <typename T>
  int Recv(Queue<T>& q, std::optional<T>& item, bool& closed) {
    return add(std::make_unique<RecvSource<T>>(q, item, closed));
  }
  // A timer counted from now.
  int After(std::chrono::nanoseconds d);

  // Blocks until one source is ready and returns its index (0-based, in the
  // order added). Among sources ready at the same moment the pick is uniform.
  int Wait();

 private:
  int add(std::unique_ptr<detail::Waitable> w);

  std::vector<std::unique_ptr<detail::Waitable>> sources_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Sleeps for d unless the signal closes first; false when it closed.
bool SleepFor(std::chrono::nanoseconds d, const DoneSignal& cancel);

// Receives one item, waiting until one comes, the queue closes (nullopt) or the
// signal closes (nullopt).
template <typename T>
std::optional<T> Receive(Queue<T>& q, const DoneSignal& cancel) {
  Select sel;
  std::optional<T> item;
  bool closed = false;
  sel.Done(cancel);
  int got = sel.Recv(q, item, closed);
  if (sel.Wait() == got) return item;
  return std::nullopt;
}

// A uniformly random index below n, from a per-thread generator.
size_t RandomIndex(size_t n);

}  // namespace tev
