#include "base/sync.h"

#include <algorithm>
#include <random>

namespace tev {

struct DoneSignal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  CallbackID nextID = 1;
  std::map<CallbackID, std::function<void()>> callbacks;
};

DoneSignal::DoneSignal() : state_(std::make_shared<State>()) {}

bool DoneSignal::Close() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->closed) return false;
  state_->closed = true;
  for (auto& [id, fn] : state_->callbacks) fn();
  state_->callbacks.clear();
  state_->cv.notify_all();
  return true;
}

bool DoneSignal::IsClosed() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->closed;
}

bool DoneSignal::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->closed; });
}

void DoneSignal::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closed; });
}

CallbackID DoneSignal::OnClose(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->closed) {
      CallbackID id = state_->nextID++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void DoneSignal::RemoveCallback(CallbackID id) const {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->callbacks.erase(id);
}

struct CancelToken::State {
  DoneSignal done;
  std::optional<DoneSignal> parent;
  CallbackID parentCallback = 0;
  ~State() {
    if (parent) parent->RemoveCallback(parentCallback);
  }
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}
CancelToken::~CancelToken() = default;

CancelToken CancelToken::Child() const {
  CancelToken child;
  child.state_->parent = state_->done;
  DoneSignal childDone = child.state_->done;
  child.state_->parentCallback = state_->done.OnClose([childDone] { childDone.Close(); });
  return child;
}

void CancelToken::Cancel() const { state_->done.Close(); }
bool CancelToken::Cancelled() const { return state_->done.IsClosed(); }
const DoneSignal& CancelToken::Done() const { return state_->done; }

namespace {

class DoneSource : public detail::Waitable {
 public:
  explicit DoneSource(DoneSignal s) : s_(std::move(s)) {}
  bool Ready() override { return s_.IsClosed(); }
  bool Take(detail::Claim& claim, int self) override { return s_.IsClosed() && claim.TryClaim(self); }
  CallbackID Subscribe(std::function<void()> fn) override { return s_.OnClose(std::move(fn)); }
  void Unsubscribe(CallbackID id) override { s_.RemoveCallback(id); }

 private:
  DoneSignal s_;
};

class TimerSource : public detail::Waitable {
 public:
  explicit TimerSource(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
  bool Ready() override { return std::chrono::steady_clock::now() >= deadline_; }
  bool Take(detail::Claim& claim, int self) override { return Ready() && claim.TryClaim(self); }
  CallbackID Subscribe(std::function<void()>) override { return 0; }
  void Unsubscribe(CallbackID) override {}

 private:
  std::chrono::steady_clock::time_point deadline_;
};

struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
  bool notified = false;
};

std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen(std::random_device{}());
  return gen;
}

}  // namespace

size_t RandomIndex(size_t n) {
  if (n <= 1) return 0;
  std::uniform_int_distribution<size_t> dist(0, n - 1);
  return dist(generator());
}

Select::Select() = default;
Select::~Select() = default;

int Select::add(std::unique_ptr<detail::Waitable> w) {
  sources_.push_back(std::move(w));
  return static_cast<int>(sources_.size()) - 1;
}

int Select::Done(const DoneSignal& signal) { return add(std::make_unique<DoneSource>(signal)); }

int Select::After(std::chrono::nanoseconds d) {
  // Far enough to mean "never", near enough not to overflow the clock.
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  if (d > kLongest) d = kLongest;
  auto deadline = std::chrono::steady_clock::now() + d;
  if (!deadline_ || deadline < *deadline_) deadline_ = deadline;
  return add(std::make_unique<TimerSource>(deadline));
}

// Waits on this many sources or fewer look for a ready one first, without allocating.
constexpr size_t kQuickSources = 8;

int Select::Wait() {
  // Often a source is ready already (an answer that came before its request
  // was sent, say): then it is taken without setting up the wait. Nothing can
  // hand over to this wait before it is set up, so a plain claim is enough.
  if (sources_.size() <= kQuickSources) {
    detail::Claim claim;
    size_t ready[kQuickSources];
    size_t count = 0;
    for (size_t i = 0; i < sources_.size(); i++)
      if (sources_[i]->Ready()) ready[count++] = i;
    while (count > 0) {
      size_t pick = RandomIndex(count);
      if (sources_[ready[pick]]->Take(claim, static_cast<int>(ready[pick]))) return claim.Winner();
      ready[pick] = ready[--count];
    }
  }
  auto wake = std::make_shared<Wakeup>();
  detail::Claim claim;
  std::vector<CallbackID> ids(sources_.size());
  for (size_t i = 0; i < sources_.size(); i++) {
    ids[i] = sources_[i]->Subscribe([wake] {
      {
        std::lock_guard<std::mutex> lock(wake->mu);
        wake->notified = true;
      }
      // After the unlock: woken under it, the waiter would only block again on the mutex.
      wake->cv.notify_one();
    });
    // Subscribed first, so that a hand-over can wake this wait by its callback.
    sources_[i]->SetWaiting(&claim, static_cast<int>(i), ids[i]);
  }
  std::vector<size_t> ready;
  // A queue may win the claim by a hand-over at any moment, in which case its
  // item is already in place and every Take here fails.
  while (claim.Winner() < 0) {
    ready.clear();
    for (size_t i = 0; i < sources_.size(); i++)
      if (sources_[i]->Ready()) ready.push_back(i);
    while (!ready.empty() && claim.Winner() < 0) {
      size_t pick = RandomIndex(ready.size());
      if (sources_[ready[pick]]->Take(claim, static_cast<int>(ready[pick]))) break;
      ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    if (claim.Winner() >= 0) break;
    std::unique_lock<std::mutex> lock(wake->mu);
    if (!wake->notified) {
      if (deadline_) {
        wake->cv.wait_until(lock, *deadline_, [&] { return wake->notified; });
      } else {
        wake->cv.wait(lock, [&] { return wake->notified; });
      }
    }
    wake->notified = false;
  }
  // Leaving the queues' waiter lists under their locks also makes a handed-over
  // item visible to this thread.
  for (size_t i = 0; i < sources_.size(); i++) {
    sources_[i]->Unsubscribe(ids[i]);
    sources_[i]->SetWaiting(nullptr, static_cast<int>(i), 0);
  }
  return claim.Winner();
}

bool SleepFor(std::chrono::nanoseconds d, const DoneSignal& cancel) {
  Select sel;
  int done = sel.Done(cancel);
  sel.After(d);
  return sel.Wait() != done;
}

}  // namespace tev
