/*
 * Exercises channels and their SlotQueue buffer through blocking, non-blocking, cancelled, closed
 * and contended use, with helper threads or tasks on one end and the test body on the other. Where
 * the peer must already be blocked, a test waits on the channel's own readiness: an open
 * capacity-0 channel is readable only while a sender is queued and writable only while a receiver
 * is. Two tests sleep instead, and their checks hold in either order.
 */
#include "base/sync/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "base/sync/waitgroup.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedIsFifo) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  // An Error tests true when it holds a failure, so EXPECT_FALSE on a send asserts success.
  EXPECT_FALSE(ch.Send(Background(), 1));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_FALSE(ch.Send(Background(), 3));
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(ch.TrySend(4), ErrWouldBlock);
  EXPECT_EQ(*ch.Recv(Background()), 1);
  EXPECT_EQ(*ch.TryRecv(), 2);
  EXPECT_EQ(*ch.Recv(Background()), 3);
  EXPECT_EQ(ch.TryRecv().error(), ErrWouldBlock);
  EXPECT_EQ(ch.Len(), 0u);
}

// The first value waits in the slot, the rest in the deque behind it; a
// value sent while the deque still holds some goes behind them, not into
// the free slot.
TEST(SlotQueue, InterleavedPushesAndPopsKeepTheOrder) {
  SlotQueue<std::unique_ptr<int>> q;
  EXPECT_TRUE(q.empty());
  int next = 0, expect = 0;
  for (int round = 0; round < 50; ++round) {
    // Rounds push 1 to 4 values and pop up to 3. Round 3 pushes four and pops one, leaving the
    // slot free and three in the deque; round 4's push must then join the deque.
    for (int i = 0; i < round % 4 + 1; ++i) q.push_back(std::make_unique<int>(next++));
    for (int i = 0; i < round % 3 + 1 && !q.empty(); ++i) {
      EXPECT_EQ(*q.front(), expect++);
      q.pop_front();
    }
    EXPECT_EQ(q.size(), size_t(next - expect));
  }
  while (!q.empty()) {
    EXPECT_EQ(*q.front(), expect++);
    q.pop_front();
  }
  EXPECT_EQ(expect, next);
  EXPECT_EQ(q.size(), 0u);
}

TEST(Chan, CopiesAreTheSameChannel) {
  Chan<int> a(1);
  Chan<int> b = a;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == Chan<int>(1));
  ASSERT_FALSE(a.TrySend(5));
  EXPECT_EQ(*b.TryRecv(), 5);
}

TEST(Chan, RendezvousSendWaitsForAReceiver) {
  Chan<int> ch;
  EXPECT_EQ(ch.Cap(), 0u);
  EXPECT_EQ(ch.TrySend(1), ErrWouldBlock);  // nobody receiving
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_FALSE(ch.Send(Background(), 42));
    sent = true;
  });
  ASSERT_EQ(WaitAny({ch.Readable()}, 10s), 0);  // the sender is blocked
  // With no buffer, Send cannot return success before a receive, so this does not race with the
  // sender.
  EXPECT_FALSE(sent.load());
  auto v = ch.Recv(Background());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);
  // Recv can return before the sender's thread has stored sent; the join makes the final check
  // reliable.
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, RendezvousTrySendReachesABlockedReceiver) {
  Chan<int> ch;
  std::thread receiver([&] { EXPECT_EQ(*ch.Recv(Background()), 9); });
  ASSERT_EQ(WaitAny({ch.Writable()}, 10s), 0);
  EXPECT_FALSE(ch.TrySend(9));
  receiver.join();
}

TEST(Chan, CancelledRendezvousSendDeliversNothing) {
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  Promise<Error> result;
  Go([ch, ctx, result] { result.Set(ch.Send(ctx, 1)); });
  ASSERT_EQ(WaitAny({ch.Readable()}, 10s), 0);  // blocked in Send
  cancel();
  auto r = result.GetFuture().Wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ErrCanceled);
  // The value is gone for good: no receiver ever sees it.
  EXPECT_EQ(ch.TryRecv().error(), ErrWouldBlock);
  // A waiter left in the sender queue would still make the channel readable, so the time-out shows
  // that it was removed.
  EXPECT_EQ(PollAny({ch.Readable()}), kTimedOut);
  auto [short_ctx, stop] = WithTimeout(Background(), 5ms);
  EXPECT_EQ(ch.Recv(short_ctx).error(), ErrDeadlineExceeded);
}

TEST(Chan, SendOnADoneContextFailsUnlessItCanCompleteAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Chan<int> rendezvous;
  EXPECT_EQ(rendezvous.Send(ctx, 1), ErrCanceled);
  EXPECT_EQ(rendezvous.Recv(ctx).error(), ErrCanceled);
  Chan<int> buffered(1);
  EXPECT_FALSE(buffered.Send(ctx, 1));  // room: completes
  // The immediate attempt comes before the ctx check: 1 took the only place, so this send finds no
  // room and reports the cancellation.
  EXPECT_EQ(buffered.Send(ctx, 2), ErrCanceled);
  EXPECT_EQ(*buffered.Recv(ctx), 1);
}

TEST(Chan, CancellationRacingHandOver) {
  // Each round: a rendezvous send races a receive and a cancel. Whatever
  // wins, a value is received exactly when its send reports success.
  int delivered = 0, cancelled = 0;
  for (int i = 0; i < 3000; ++i) {
    Chan<int> ch;
    auto [ctx, cancel] = WithCancel(Background());
    // The receiver needs a cancel of its own: if the send is withdrawn first, nothing else would
    // end Recv.
    auto [rctx, rcancel] = WithCancel(Background());
    Promise<Error> sent;
    Go([ch, ctx, sent, i] { sent.Set(ch.Send(ctx, i)); });
    std::thread canceller([cancel, rcancel] {
      cancel();
      rcancel();
    });
    auto got = ch.Recv(rctx);
    canceller.join();
    auto err = sent.GetFuture().Wait();
    ASSERT_TRUE(err);
    // After parking, both sides read the waiter's status before ctx's error, so a hand-over that
    // finished before the cancelled thread retook the lock counts as success on both ends.
    if (got) {
      EXPECT_EQ(*got, i);
      EXPECT_FALSE(*err) << "received a value whose send failed";
      ++delivered;
    } else {
      EXPECT_TRUE(*err) << "a send succeeded but nobody received it";
      EXPECT_EQ(*err, ErrCanceled);
      ++cancelled;
    }
    EXPECT_EQ(ch.TryRecv().error(), ErrWouldBlock);
  }
  EXPECT_EQ(delivered + cancelled, 3000);
}

TEST(Chan, CancelledRecvTakesNothing) {
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  Promise<bool> failed;
  Go([ch, ctx, failed] { failed.Set(ch.Recv(ctx).error() == ErrCanceled); });
  ASSERT_EQ(WaitAny({ch.Writable()}, 10s), 0);
  cancel();
  ASSERT_TRUE(*failed.GetFuture().Wait());
  // The withdrawn receiver does not swallow a later send.
  EXPECT_EQ(ch.TrySend(1), ErrWouldBlock);
}

TEST(Chan, CloseWakesBlockedReceiversAfterDraining) {
  Chan<int> ch(2);
  ASSERT_FALSE(ch.TrySend(1));
  ASSERT_FALSE(ch.TrySend(2));
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_TRUE(ch.IsClosed());
  // The closed flag is checked first for sends but last for receives, so sends fail at once while
  // 1 and 2 still drain.
  EXPECT_EQ(ch.Send(Background(), 3), ErrChanClosed);
  EXPECT_EQ(ch.TrySend(3), ErrChanClosed);
  EXPECT_EQ(*ch.Recv(Background()), 1);
  EXPECT_EQ(*ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv(Background()).error(), ErrChanClosed);
  EXPECT_EQ(ch.TryRecv().error(), ErrChanClosed);

  Chan<int> empty;
  constexpr int kReceivers = 8;
  WaitGroup wg;
  std::atomic<int> closed{0};
  for (int i = 0; i < kReceivers; ++i) {
    wg.Go([&] {
      if (empty.Recv(Background()).error() == ErrChanClosed) closed.fetch_add(1);
    });
  }
  // Close once at least one receiver is blocked (a capacity-0 channel is
  // writable while one waits); the others block or find it closed: either
  // way they get ErrChanClosed.
  ASSERT_EQ(WaitAny({empty.Writable()}, 10s), 0);
  empty.Close();
  ASSERT_TRUE(wg.WaitFor(10s));
  EXPECT_EQ(closed.load(), kReceivers);
}

TEST(Chan, CloseFailsBlockedSenders) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_FALSE(ch.TrySend(std::make_unique<int>(1)));
  constexpr int kSenders = 8;
  WaitGroup wg;
  std::atomic<int> refused{0};
  for (int i = 0; i < kSenders; ++i) {
    wg.Go([&, i] {
      auto v = std::make_unique<int>(i);
      // std::move is only a cast here; the value is moved out at the hand-over, so v may be read
      // after a refusal.
      if (ch.Send(Background(), std::move(v)) == ErrChanClosed) {
        EXPECT_NE(v, nullptr);  // not consumed
        refused.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(5ms);  // let some of them block (either way is correct)
  ch.Close();
  ASSERT_TRUE(wg.WaitFor(10s));
  EXPECT_EQ(refused.load(), kSenders);
  // The buffered value is still there.
  auto v = ch.Recv(Background());
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, 1);
  EXPECT_EQ(ch.Recv(Background()).error(), ErrChanClosed);
}

TEST(Chan, FailedTrySendKeepsAMoveOnlyValue) {
  Chan<std::unique_ptr<int>> ch;
  auto v = std::make_unique<int>(5);
  EXPECT_EQ(ch.TrySend(std::move(v)), ErrWouldBlock);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 5);
}

TEST(Chan, BlockedSenderMovesIntoTheBufferWhenRoomAppears) {
  Chan<int> ch(1);
  ASSERT_FALSE(ch.TrySend(1));
  std::thread sender([&] { EXPECT_FALSE(ch.Send(Background(), 2)); });
  std::this_thread::sleep_for(2ms);
  // Taking 1 also moves a waiting sender's 2 into the freed place under the same lock. A sender
  // arriving later finds the room itself.
  EXPECT_EQ(*ch.Recv(Background()), 1);
  // Joining before the second receive shows that buffering alone completes the send.
  sender.join();
  EXPECT_EQ(*ch.Recv(Background()), 2);
}

TEST(Chan, ManyProducersAndConsumersDeliverEachValueOnce) {
  for (size_t cap : {0u, 1u, 16u}) {
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kConsumers = 4, kPer = 2000;
    WaitGroup producers, consumers;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    for (int p = 0; p < kProducers; ++p) {
      producers.Go([&, p] {
        // Values are distinct across producers: producer 1 sends 2000 to 3999, and together they
        // cover 0 to 7999.
        for (int i = 0; i < kPer; ++i) ASSERT_FALSE(ch.Send(Background(), p * kPer + i));
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      consumers.Go([&] {
        while (auto v = ch.Recv(Background())) {
          sum.fetch_add(*v);
          count.fetch_add(1);
        }
      });
    }
    ASSERT_TRUE(producers.WaitFor(60s));
    // Closed only after the producers finish, or their sends would fail; the close is what ends
    // the consumers' loops.
    ch.Close();
    ASSERT_TRUE(consumers.WaitFor(60s));
    constexpr long kN = kProducers * kPer;
    EXPECT_EQ(count.load(), kN) << "capacity " << cap;
    // The sum of 0 to 7999 is 31996000; it catches a swapped value that the count alone would
    // miss.
    EXPECT_EQ(sum.load(), kN * (kN - 1) / 2) << "capacity " << cap;
  }
}

TEST(Chan, DeadlineOnTheFakeClock) {
  FakeClock clock;
  Chan<int> ch;
  auto [ctx, cancel] = WithTimeout(Background(), 1s, clock);
  Promise<Error> result;
  Go([ch, ctx, result] { result.Set(ch.Recv(ctx).error()); });
  ASSERT_EQ(WaitAny({ch.Writable()}, 10s), 0);  // the receiver is blocked
  // The deadline follows clock, so it expires here, with the receiver already queued, and not at
  // the ctx check before it blocks.
  clock.Advance(1s);
  EXPECT_EQ(*result.GetFuture().Wait(), ErrDeadlineExceeded);
}

}  // namespace
}  // namespace base
