// The concurrency kit: a one-shot done signal, cancellation tokens with children,
// a bounded closable queue with a non-blocking put, and Select, a wait on whichever
// of several sources is ready first (a uniformly random pick among those ready together).
#pragma once

#include <algorithm>
#include <atomic>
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

// One Select wait's single pick: the first source to claim it (the wait itself
// taking a ready source, or a queue handing an item over) wins, all others lose.
class Claim {
 public:
  bool TryClaim(int source) {
    int open = -1;
    return winner_.compare_exchange_strong(open, source);
  }
  // The winning source's index, or -1 while nobody has claimed the pick.
  int Winner() const { return winner_.load(); }

 private:
  std::atomic<int> winner_{-1};
};

class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool Ready() = 0;
  // Takes what is ready if it wins the claim for source self; false otherwise.
  virtual bool Take(Claim& claim, int self) = 0;
  virtual CallbackID Subscribe(std::function<void()> fn) = 0;
  virtual void Unsubscribe(CallbackID id) = 0;
  // A source that can deliver on its own (a queue's hand-over) claims through
  // this for as long as the wait lasts, and wakes the wait with the callback
  // subscribed as wake; nullptr ends that.
  virtual void SetWaiting(Claim* claim, int self, CallbackID wake) {}
};

}  // namespace detail

// Bounded FIFO queue. TryPut never blocks. An item put while the queue is empty
// and a receiver waits in Select goes straight to that receiver, provided the put
// wins that wait's one pick; such an item never counts in Len, and only that
// receiver is woken. Receivers are offered it in the order they began to wait.
// With capacity 0 that hand-over is the only way in.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  // Bounded in bytes as well: the items waiting weigh at most maxBytes together,
  // each as sizeOf says (which must give the same for an item while it waits).
  Queue(size_t capacity, size_t maxBytes, std::function<size_t(const T&)> sizeOf)
      : capacity_(capacity), maxBytes_(maxBytes), sizeOf_(std::move(sizeOf)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  bool TryPut(T item) {
    // The receivers are woken once the queue's lock is released: woken under
    // it, each would first block on it again.
    Wakes wakes;
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return false;
    const Waiter* handedTo = nullptr;
    if (items_.empty()) {
      for (Waiter& w : waiters_) {
        if (!w.claim->TryClaim(w.self)) continue;
        *w.slot = std::move(item);
        *w.closed = false;
        handedTo = &w;
        break;
      }
    }
    if (handedTo) {
      // The others still find the queue empty: waking them would only cost them a turn.
      auto fn = callbacks_.find(handedTo->wake);
      if (fn != callbacks_.end()) wakes.Add(fn->second);
    } else {
      if (items_.size() >= capacity_) return false;
      if (sizeOf_) {
        size_t size = sizeOf_(item);
        if (size > maxBytes_ - bytes_) return false;
        bytes_ += size;
      }
      items_.push_back(std::move(item));
      for (auto& [id, fn] : callbacks_) wakes.Add(fn);
    }
    lock.unlock();
    wakes.Run();
    return true;
  }

  std::optional<T> TryGet() {
    std::lock_guard<std::mutex> lock(mu_);
    return takeLocked();
  }

  // A copy of the item TryGet would take next, left in the queue.
  std::optional<T> Front() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    return items_.front();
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

  // Items waiting in the queue, exactly.
  size_t Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

  // Receivers waiting in Select on this queue at this moment.
  size_t Receivers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waiters_.size();
  }

  // What the waiting items weigh together (0 without a byte bound).
  size_t Bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

 private:
  template <typename U>
  friend class RecvSource;

  // A receiver waiting in Select, and where a hand-over to it goes.
  struct Waiter {
    detail::Claim* claim;
    int self;
    std::optional<T>* slot;
    bool* closed;
    CallbackID wake;
  };

  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    if (sizeOf_) bytes_ -= sizeOf_(items_.front());
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  void notifyLocked() {
    for (auto& [id, fn] : callbacks_) fn();
  }

  // A put's callbacks, copied to run after the lock; the usual one or two in place.
  class Wakes {
   public:
    void Add(const std::function<void()>& fn) {
      if (count_ < kInPlace) {
        inPlace_[count_++] = fn;
      } else {
        more_.push_back(fn);
      }
    }
    void Run() {
      for (size_t i = 0; i < count_; i++) inPlace_[i]();
      for (auto& fn : more_) fn();
    }

   private:
    static constexpr size_t kInPlace = 2;
    std::function<void()> inPlace_[kInPlace];
    size_t count_ = 0;
    std::vector<std::function<void()>> more_;
  };

  const size_t capacity_;
  const size_t maxBytes_ = 0;
  const std::function<size_t(const T&)> sizeOf_;
  size_t bytes_ = 0;
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::vector<Waiter> waiters_;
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
    return !q_.items_.empty() || q_.closed_;
  }
  bool Take(detail::Claim& claim, int self) override {
    std::lock_guard<std::mutex> lock(q_.mu_);
    if (q_.items_.empty() && !q_.closed_) return false;
    if (!claim.TryClaim(self)) return false;
    out_ = q_.takeLocked();
    closed_ = !out_ && q_.closed_;
    return true;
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
  void SetWaiting(detail::Claim* claim, int self, CallbackID wake) override {
    std::lock_guard<std::mutex> lock(q_.mu_);
    auto& ws = q_.waiters_;
    if (claim) {
      ws.push_back(typename Queue<T>::Waiter{claim, self, &out_, &closed_, wake});
    } else {
      ws.erase(std::remove_if(ws.begin(), ws.end(), [&](const auto& w) { return w.slot == &out_; }), ws.end());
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
