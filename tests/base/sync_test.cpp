#include "base/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace tev {
namespace {

TEST(DoneSignalTest, ClosesOnceAndRunsCallbacks) {
  DoneSignal s;
  int calls = 0;
  s.OnClose([&] { calls++; });
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  EXPECT_EQ(calls, 1);
  // Registering on a closed signal runs at once.
  s.OnClose([&] { calls++; });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(s.WaitFor(0ns));
}

TEST(DoneSignalTest, RemovedCallbackNeverRuns) {
  DoneSignal s;
  bool ran = false;
  CallbackID id = s.OnClose([&] { ran = true; });
  s.RemoveCallback(id);
  s.Close();
  EXPECT_FALSE(ran);
}

TEST(CancelTokenTest, ChildFollowsParentButNotTheOtherWay) {
  CancelToken root;
  CancelToken a = root.Child();
  CancelToken b = root.Child();
  CancelToken grandchild = a.Child();
  a.Cancel();
  EXPECT_TRUE(a.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(root.Cancelled());
  EXPECT_FALSE(b.Cancelled());
  root.Cancel();
  EXPECT_TRUE(b.Cancelled());
}

TEST(CancelTokenTest, ChildOfCancelledParentStartsCancelled) {
  CancelToken root;
  root.Cancel();
  EXPECT_TRUE(root.Child().Cancelled());
}

TEST(QueueTest, BoundedNonBlockingPutAndClose) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(3));
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.TryGet(), 1);
  q.Close();
  EXPECT_FALSE(q.TryPut(4));
  // Items that were in before the close still come out.
  EXPECT_EQ(q.TryGet(), 2);
  EXPECT_EQ(q.TryGet(), std::nullopt);
}

TEST(QueueTest, CapacityZeroAcceptsOnlyAHandOverToAWaitingReceiver) {
  Queue<int> q(0);
  EXPECT_FALSE(q.TryPut(1)) << "nobody waits";
  std::atomic<bool> got{false};
  std::thread receiver([&] {
    CancelToken never;
    auto item = Receive(q, never.Done());
    got = item.has_value() && *item == 7;
  });
  // The put succeeds once the receiver waits; it does not count in Len.
  while (!q.TryPut(7)) std::this_thread::yield();
  receiver.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(q.Len(), 0u);
}

// A worker waits on two queues; a put to each follows at once. Only one wait
// exists, so only one hand-over may succeed; the other put is an ordinary one.
TEST(QueueTest, WaitOnTwoQueuesTakesAtMostOneHandOver) {
  struct Case {
    size_t capacity;
    bool secondAccepted;
    size_t secondLen;
  } cases[] = {
      {0, false, 0},  // nothing may wait in a queue of capacity 0
      {1, true, 1},   // the second item waits in its queue and counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    for (int round = 0; round < 50; round++) {
      Queue<int> a(c.capacity), b(c.capacity);
      DoneSignal never;
      std::optional<int> ia, ib;
      bool ca = false, cb = false;
      int chosen = -1, fromA = -1;
      std::thread worker([&] {
        Select sel;
        sel.Done(never);
        fromA = sel.Recv(a, ia, ca);
        sel.Recv(b, ib, cb);
        chosen = sel.Wait();
      });
      // Once the worker waits on both, the put to a is a hand-over.
      while (a.Receivers() == 0 || b.Receivers() == 0) std::this_thread::yield();
      ASSERT_TRUE(a.TryPut(1));
      EXPECT_EQ(a.Len(), 0u);
      bool second = b.TryPut(2);
      worker.join();
      EXPECT_EQ(second, c.secondAccepted);
      EXPECT_EQ(b.Len(), c.secondLen) << "queue size must count every item that waits";
      ASSERT_EQ(chosen, fromA);
      EXPECT_EQ(ia, 1);
      EXPECT_FALSE(ib.has_value()) << "nothing may be parked with a wait that picked another source";
      EXPECT_EQ(b.TryGet(), c.secondAccepted ? std::optional<int>(2) : std::nullopt);
    }
  }
}

// A put racing the close of the wait's other source: the put is accepted exactly
// when the wait picks the queue, and then the item is the one it holds.
TEST(QueueTest, HandOverRacingAnotherSourceNeverLosesOrDoublesAnItem) {
  int accepted = 0;
  for (int round = 0; round < 500; round++) {
    Queue<int> q(0);
    DoneSignal done;
    std::optional<int> item;
    bool closed = false;
    int chosen = -1, recv = -1, cancelled = -1;
    std::thread worker([&] {
      Select sel;
      cancelled = sel.Done(done);
      recv = sel.Recv(q, item, closed);
      chosen = sel.Wait();
    });
    while (q.Receivers() == 0) std::this_thread::yield();
    std::thread closer([&] { done.Close(); });
    bool put = q.TryPut(round);
    closer.join();
    worker.join();
    ASSERT_EQ(put, chosen == recv) << "round " << round;
    if (put) {
      accepted++;
      EXPECT_EQ(item, round);
    } else {
      EXPECT_EQ(chosen, cancelled);
      EXPECT_FALSE(item.has_value());
    }
    EXPECT_EQ(q.Len(), 0u);
    EXPECT_EQ(q.Receivers(), 0u) << "the wait left the queue";
  }
  EXPECT_GT(accepted, 0);
}

TEST(QueueTest, EachWaitingReceiverTakesOneHandOver) {
  Queue<int> q(0);
  DoneSignal never;
  std::optional<int> got[2];
  std::thread receivers[2];
  for (int i = 0; i < 2; i++) receivers[i] = std::thread([&, i] { got[i] = Receive(q, never); });
  while (q.Receivers() < 2) std::this_thread::yield();
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(3)) << "both waits are claimed";
  for (auto& t : receivers) t.join();
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(*got[0] + *got[1], 3);
}

// Receivers wait on one queue. Each hand-over goes to the receiver that began
// to wait first among those unclaimed, and wakes it and no other.
TEST(QueueTest, HandOverGoesToReceiversInTurnAndWakesOnlyItsReceiver) {
  struct Receiver {
    detail::Claim claim;
    std::optional<int> item;
    bool closed = false;
    int wakes = 0;
    std::unique_ptr<RecvSource<int>> source;
    CallbackID id = 0;
  };
  struct Case {
    std::string name;
    size_t receivers;
    std::vector<int> order;  // which receiver each of the puts goes to
  } cases[] = {
      {"one receiver", 1, {0}},
      {"two in the order they wait", 2, {0, 1}},
      {"three in the order they wait", 3, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue<int> q(4);
    std::vector<std::unique_ptr<Receiver>> rs;
    for (size_t n = 0; n < c.receivers; n++) {
      auto r = std::make_unique<Receiver>();
      r->source = std::make_unique<RecvSource<int>>(q, r->item, r->closed);
      Receiver* raw = r.get();
      r->id = r->source->Subscribe([raw] { raw->wakes++; });
      r->source->SetWaiting(&r->claim, 0, r->id);
      rs.push_back(std::move(r));
    }
    for (size_t put = 0; put < c.order.size(); put++) {
      ASSERT_TRUE(q.TryPut(static_cast<int>(put)));
      for (size_t i = 0; i < rs.size(); i++) {
        bool got = std::find(c.order.begin(), c.order.begin() + static_cast<std::ptrdiff_t>(put) + 1,
                             static_cast<int>(i)) != c.order.begin() + static_cast<std::ptrdiff_t>(put) + 1;
        EXPECT_EQ(rs[i]->item.has_value(), got) << "receiver " << i << " after put " << put;
        EXPECT_EQ(rs[i]->wakes, got ? 1 : 0) << "receiver " << i << " after put " << put;
      }
      EXPECT_EQ(rs[static_cast<size_t>(c.order[put])]->item, static_cast<int>(put));
    }
    EXPECT_EQ(q.Len(), 0u);
    // With every receiver claimed, an item waits in the queue and wakes them all.
    ASSERT_TRUE(q.TryPut(99));
    EXPECT_EQ(q.Len(), 1u);
    for (const auto& r : rs) EXPECT_EQ(r->wakes, 2);
    for (const auto& r : rs) {
      r->source->Unsubscribe(r->id);
      r->source->SetWaiting(nullptr, 0, 0);
    }
    EXPECT_EQ(q.Receivers(), 0u);
  }
}


TEST(SelectTest, ReportsClosedQueue) {
  Queue<int> q(1);
  q.Close();
  Select sel;
  std::optional<int> item;
  bool closed = false;
  int recv = sel.Recv(q, item, closed);
  EXPECT_EQ(sel.Wait(), recv);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(item.has_value());
}

TEST(SelectTest, TimerFiresWhenNothingElseIsReady) {
  Queue<int> q(1);
  DoneSignal never;
  Select sel;
  std::optional<int> item;
  bool closed = false;
  sel.Done(never);
  sel.Recv(q, item, closed);
  int timer = sel.After(5ms);
  EXPECT_EQ(sel.Wait(), timer);
}

TEST(SelectTest, WakesPromptlyWhenASignalClosesDuringTheWait) {
  DoneSignal s;
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    s.Close();
  });
  auto start = std::chrono::steady_clock::now();
  Select sel;
  int done = sel.Done(s);
  sel.After(10s);
  EXPECT_EQ(sel.Wait(), done);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  closer.join();
}

TEST(SelectTest, PicksUniformlyAmongReadySources) {
  // Three sources ready at once: each must be picked about a third of the time.
  constexpr int kRounds = 3000;
  int counts[3] = {0, 0, 0};
  DoneSignal closedSignal;
  closedSignal.Close();
  for (int i = 0; i < kRounds; i++) {
    Queue<int> a(1), b(1);
    a.TryPut(1);
    b.TryPut(2);
    Select sel;
    std::optional<int> ia, ib;
    bool ca = false, cb = false;
    sel.Recv(a, ia, ca);
    sel.Recv(b, ib, cb);
    sel.Done(closedSignal);
    counts[sel.Wait()]++;
  }
  for (int c : counts) {
    EXPECT_GT(c, 800);
    EXPECT_LT(c, 1200);
  }
}

TEST(SelectTest, ItemTakenOnlyWhenItsSourceIsChosen) {
  DoneSignal closedSignal;
  closedSignal.Close();
  int queueChosen = 0;
  for (int i = 0; i < 200; i++) {
    Queue<int> q(1);
    q.TryPut(5);
    Select sel;
    std::optional<int> item;
    bool closed = false;
    sel.Done(closedSignal);
    int recv = sel.Recv(q, item, closed);
    if (sel.Wait() == recv) {
      queueChosen++;
      EXPECT_EQ(item, 5);
      EXPECT_EQ(q.Len(), 0u);
    } else {
      EXPECT_EQ(q.Len(), 1u) << "an item was lost when cancellation won";
    }
  }
  EXPECT_GT(queueChosen, 0);
  EXPECT_LT(queueChosen, 200);
}

TEST(SelectTest, HugeTimerDoesNotOverflowIntoThePast) {
  DoneSignal s;
  s.Close();
  Select sel;
  sel.After(std::chrono::nanoseconds::max());
  int done = sel.Done(s);
  // An overflowed deadline would be ready at once and win about half the time.
  for (int i = 0; i < 50; i++) {
    Select again;
    again.After(std::chrono::nanoseconds::max());
    int d = again.Done(s);
    ASSERT_EQ(again.Wait(), d);
  }
  EXPECT_EQ(sel.Wait(), done);
}

TEST(SleepForTest, EndsEarlyOnCancel) {
  CancelToken t;
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    t.Cancel();
  });
  EXPECT_FALSE(SleepFor(30s, t.Done()));
  canceller.join();
  EXPECT_TRUE(SleepFor(1ms, DoneSignal()));
}

}  // namespace
}  // namespace tev
