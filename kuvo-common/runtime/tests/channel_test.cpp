/*
 * Exercises the bounded channel and the oneshot channel: delivery order, capacity, the ways a
 * channel ends, and what happens to a wait that is cancelled. Small coroutine helpers wrap one
 * send, one receive or a full drain, so a test can start them on a Stepper, settle, and see
 * whether they finished or are still parked. Senders and receivers are often moved into
 * std::optional so that reset() can drop one at a chosen moment. One test runs producers on real
 * worker threads instead.
 */
#include "kuvo-common/runtime/channel.h"

#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "kuvo-common/runtime/oneshot.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/tests/test_support.h"

namespace kuvo_common::runtime {
namespace {

using testing::is_ready;
using testing::Stepper;

// Collects values until recv() yields an empty optional. The loop tests the optional and not the
// number, so a received 0 does not end it. The receiver is borrowed and must outlive the
// coroutine.
asio::awaitable<std::vector<int>> drain(Receiver<int>& rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

asio::awaitable<std::optional<int>> recv_one(Receiver<int>& rx) { co_return co_await rx.recv(); }

// Takes the sender by value, so the coroutine owns a copy that counts as a live sender until it
// finishes. The result is false when the channel closed before the value got in.
asio::awaitable<bool> send_one(Sender<int> tx, int v) {
  auto sent = co_await tx.send(v);
  co_return sent.has_value();
}

// How the receiver learns the end: values queued before the end always arrive first.
TEST(Channel, ReceiverDrainsThenSeesTheEnd) {
  struct Case {
    const char* name;
    void (*end)(std::optional<Sender<int>>& first, std::optional<Sender<int>>& clone);
  };
  // The function pointers only get the two senders, so a null one stands for closing from the
  // receiver's side, which the loop does itself.
  const Case cases[] = {
      {"every sender dropped",
       [](std::optional<Sender<int>>& first, std::optional<Sender<int>>& clone) {
         first.reset();
         clone.reset();
       }},
      {"a sender closes",
       [](std::optional<Sender<int>>&, std::optional<Sender<int>>& clone) { clone->close(); }},
      {"the receiver closes", nullptr},
  };
  for (const auto& c : cases) {
    Stepper s;
    auto [tx, rx] = channel<int>(4);
    // The moved-from tx stays in scope but must not count as a sender, or the case that resets
    // both optionals would leave drain() waiting.
    std::optional<Sender<int>> first(std::move(tx));
    std::optional<Sender<int>> clone(*first);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(clone->try_send(i)) << c.name;
    auto got = s.start(drain(rx));
    s.settle();
    EXPECT_FALSE(is_ready(got)) << c.name;
    if (c.end) {
      c.end(first, clone);
    } else {
      rx.close();
    }
    s.settle();
    ASSERT_TRUE(is_ready(got)) << c.name;
    EXPECT_EQ(got.get(), (std::vector<int>{0, 1, 2})) << c.name;
  }
}

TEST(Channel, OneOfTwoSendersDroppedIsNotTheEnd) {
  Stepper s;
  auto [tx, rx] = channel<int>(4);
  std::optional<Sender<int>> clone(tx);
  clone.reset();
  auto got = s.start(recv_one(rx));
  s.settle();
  EXPECT_FALSE(is_ready(got));
  // The surviving sender must still reach the receiver that was parked when the clone went away.
  ASSERT_TRUE(tx.try_send(5));
  s.settle();
  EXPECT_EQ(got.get(), 5);
}

// A refused value comes back in the error together with the reason, so the caller can retry or
// keep it.
TEST(Channel, TrySendGivesTheValueBack) {
  auto [tx, rx] = channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("a"));
  auto full = tx.try_send("b");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, ChannelError::Full);
  EXPECT_EQ(full.error().value, "b");
  rx.close();
  // The queue still holds "a" here, so the channel is both full and closed, and Closed is the
  // reason reported. Closing does not discard "a": it is received first, and only then does
  // try_recv() report the end.
  auto closed = tx.try_send("c");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ChannelError::Closed);
  EXPECT_EQ(closed.error().value, "c");
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

// The 0 takes the only place, so both sends park. Closing ends them with false, and a later drain
// finds just the 0.
TEST(Channel, SendWaitsForRoomInArrivalOrder) {
  Stepper s;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  auto first = s.start(send_one(tx, 1));
  s.settle();
  auto second = s.start(send_one(tx, 2));
  s.settle();
  EXPECT_FALSE(is_ready(first));
  EXPECT_EQ(tx.try_send(9).error().kind, ChannelError::Full) << "waiting senders go first";
  tx.close();  // lets drain() end
  // close() fails the waiting senders: their values never enter.
  s.settle();
  ASSERT_TRUE(is_ready(first) && is_ready(second));
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  auto got = s.start(drain(rx));
  s.settle();
  EXPECT_EQ(got.get(), std::vector<int>{0});
}

TEST(Channel, RoomGoesToWaitingSendersInOrder) {
  Stepper s;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  auto a = s.start(send_one(tx, 1));
  // Settling between the two starts parks the first send before the second one begins, which fixes
  // the arrival order under test.
  s.settle();
  auto b = s.start(send_one(tx, 2));
  s.settle();
  std::vector<int> got;
  // Each receive frees the single place and the oldest parked sender fills it: taking 0 lets 1 in,
  // taking 1 lets 2 in.
  for (int i = 0; i < 3; ++i) {
    auto v = s.start(recv_one(rx));
    s.settle();
    ASSERT_TRUE(is_ready(v));
    got.push_back(*v.get());
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(a.get() && b.get());
}

TEST(Channel, PermitHoldsItsPlaceAndKeepsTheReceiverWaiting) {
  Stepper s;
  auto [tx0, rx] = channel<int>(1);
  std::optional<Sender<int>> tx(std::move(tx0));
  // The permit takes the channel's one place although nothing is queued yet, so both try_send()
  // and try_reserve() find it full.
  auto permit = tx->try_reserve();
  ASSERT_TRUE(permit);
  EXPECT_EQ(tx->try_send(1).error().kind, ChannelError::Full);
  EXPECT_EQ(tx->try_reserve().error(), ChannelError::Full);
  tx.reset();  // no sender left, but the permit may still send
  auto got = s.start(drain(rx));
  s.settle();
  EXPECT_FALSE(is_ready(got));
  // Sending uses up the permit, hence the move. With no sender and no permit left, drain() gets
  // the 7 and then the end.
  std::move(*permit).send(7);
  s.settle();
  ASSERT_TRUE(is_ready(got));
  EXPECT_EQ(got.get(), std::vector<int>{7});
}

// The permit goes out of scope unused. If it kept its place, the send into this channel of
// capacity 1 would be refused.
TEST(Channel, DroppedPermitFreesItsPlace) {
  auto [tx, rx] = channel<int>(1);
  { auto permit = tx.try_reserve(); }
  EXPECT_TRUE(tx.try_send(1));
}

TEST(Channel, DroppingTheReceiverFailsWaitingSenders) {
  Stepper s;
  auto [tx, rx0] = channel<int>(1);
  std::optional<Receiver<int>> rx(std::move(rx0));
  ASSERT_TRUE(tx.try_send(0));
  auto waiting = s.start(send_one(tx, 1));
  s.settle();
  // The parked send holds its own copy of the sender, so only the loss of the receiver can end it
  // here.
  rx.reset();
  s.settle();
  ASSERT_TRUE(is_ready(waiting));
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(tx.is_closed());
}

asio::awaitable<bool> until_closed(Sender<int>& tx) {
  co_await tx.closed();
  co_return true;
}

// Yields 0 when closed() finishes first and 1 when a value or the end arrives on rx.
asio::awaitable<std::size_t> closed_or_recv(Sender<int>& tx, Receiver<int>& rx) {
  auto won = co_await select(tx.closed(), rx.recv());
  co_return won.index();
}

// closed() wakes a producer busy elsewhere once nobody reads; a select it lost leaves
// nothing parked, and a later close still wakes the next watcher.
TEST(Channel, ClosedWakesTheSenderWhenNobodyReads) {
  struct Case {
    const char* name;
    void (*end)(Sender<int>& tx, std::optional<Receiver<int>>& rx);
  };
  const Case cases[] = {
      {"the receiver dropped", [](Sender<int>&, std::optional<Receiver<int>>& rx) { rx.reset(); }},
      {"the receiver closes", [](Sender<int>&, std::optional<Receiver<int>>& rx) { rx->close(); }},
      {"a sender closes", [](Sender<int>& tx, std::optional<Receiver<int>>&) { tx.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stepper s;
    auto [tx, rx0] = channel<int>(1);
    std::optional<Receiver<int>> rx(std::move(rx0));
    // This second channel exists only to make closed() lose: its value completes the recv branch,
    // giving index 1, while the channel under test stays open.
    auto [other_tx, other_rx] = channel<int>(1);
    auto lost = s.start(closed_or_recv(tx, other_rx));
    s.settle();
    ASSERT_TRUE(other_tx.try_send(5));
    s.settle();
    ASSERT_TRUE(is_ready(lost));
    EXPECT_EQ(lost.get(), 1u);

    auto watching = s.start(until_closed(tx));
    ASSERT_TRUE(tx.try_send(1));  // a full queue is not the end
    s.settle();
    EXPECT_FALSE(is_ready(watching));
    c.end(tx, rx);
    s.settle();
    ASSERT_TRUE(is_ready(watching));
    EXPECT_TRUE(watching.get());
    auto after = s.start(until_closed(tx));
    s.settle();
    EXPECT_TRUE(is_ready(after));  // already closed: no wait
  }
}

// A recv that loses a select after it was handed a value gives the value back.
TEST(Channel, CancelledRecvLosesNothing) {
  Stepper s;
  auto [tx_a, rx_a] = channel<int>(64);
  auto [tx_b, rx_b] = channel<int>(64);
  // Fifty values fit into a capacity of 64, so no try_send() is refused. The offset of 1000 tells
  // the two sources apart later.
  constexpr int kEach = 50;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(tx_a.try_send(i));
    ASSERT_TRUE(tx_b.try_send(1000 + i));
  }
  tx_a.close();
  tx_b.close();
  auto run = [](Receiver<int>& a, Receiver<int>& b) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      // Both queues hold values from the start, so both branches can be ready together. If a's 0
      // wins after b's 1000 was taken out, the 1000 must return to the front of its queue, or b's
      // sequence would show a gap or a swap.
      auto won = co_await select(a.recv(), b.recv());
      const auto& v = won.index() == 0 ? std::get<0>(won) : std::get<1>(won);
      if (!v) break;
      got.push_back(*v);
    }
    // One side ended; the other still has everything it was not asked for.
    while (auto v = co_await a.recv()) got.push_back(*v);
    while (auto v = co_await b.recv()) got.push_back(*v);
    co_return got;
  };
  auto got = s.start(run(rx_a, rx_b));
  s.settle();
  ASSERT_TRUE(is_ready(got));
  std::vector<int> values = got.get();
  std::vector<int> from_a, from_b;
  for (int v : values) (v < 1000 ? from_a : from_b).push_back(v);
  ASSERT_EQ(from_a.size(), size_t{kEach});
  ASSERT_EQ(from_b.size(), size_t{kEach});
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(from_a[i], i);
    EXPECT_EQ(from_b[i], 1000 + i);
  }
}

// Many producers on the workers, one consumer: every value arrives once, each
// producer's values in order.
TEST(Channel, ManyProducersAcrossThreads) {
  // A capacity of 8 against 8000 values makes producers run into a full queue, so parking and
  // waking are tested along with the transfer.
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = channel<int>(8);
  std::vector<Task<bool>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back((*runtime)->spawn([](Sender<int> out, int base) -> asio::awaitable<bool> {
      for (int i = 0; i < kEach; ++i) {
        if (!co_await out.send(base + i)) co_return false;
      }
      co_return true;
    }(tx, p * kEach)));
  }
  { auto dropped = std::move(tx); }
  // Each producer owns a copy of the sender, so the drain ends only after all four have finished
  // and the test's own sender is gone.
  std::vector<int> got = (*runtime)->block_on(drain(rx));
  ASSERT_EQ(got.size(), size_t{kProducers * kEach});
  std::vector<int> last(kProducers, -1);
  for (int v : got) {
    // Producer p sends p * 2000 to p * 2000 + 1999, so 4001 belongs to producer 2. Strictly rising
    // values per producer rule out duplicates, and with the total of 8000 that also rules out
    // losses. Starting at -1 lets producer 0's first value, 0, pass.
    const int p = v / kEach;
    EXPECT_GT(v, last[p]);
    last[p] = v;
  }
}

TEST(Oneshot, DeliversOnceOrReportsTheSenderGone) {
  Stepper s;
  {
    auto [tx, rx] = oneshot<std::string>();
    auto got = s.start([](OneshotReceiver<std::string>& r) -> asio::awaitable<std::optional<std::string>> {
      co_return co_await r.recv();
    }(rx));
    s.settle();
    EXPECT_FALSE(is_ready(got));
    ASSERT_TRUE(tx.send("reply"));
    s.settle();
    EXPECT_EQ(got.get(), "reply");
  }
  {
    // Dropping the sender unsent must wake the parked receiver with an empty result.
    auto [tx0, rx] = oneshot<int>();
    std::optional<OneshotSender<int>> tx(std::move(tx0));
    auto got = s.start([](OneshotReceiver<int>& r) -> asio::awaitable<std::optional<int>> {
      co_return co_await r.recv();
    }(rx));
    s.settle();
    tx.reset();
    s.settle();
    ASSERT_TRUE(is_ready(got));
    EXPECT_EQ(got.get(), std::nullopt);
  }
  {
    // With the receiver gone, send() fails and hands the value back as the error.
    auto [tx, rx0] = oneshot<int>();
    { auto rx = std::move(rx0); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(5).error(), 5);
  }
}

}  // namespace
}  // namespace kuvo_common::runtime
