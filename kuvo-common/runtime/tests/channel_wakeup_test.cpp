// A receiver parking on recv() while a producer on another worker thread sends must
// always be woken. Each round is a fresh channel, a consumer task and a producer task,
// both spawned from the test thread onto a multi-threaded runtime, so that "the queue
// is empty, park" on one thread races "put a value in, wake the waiter" on another.
#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/with_timeout.h"

namespace kuvo_common::runtime {
namespace {

using namespace std::chrono_literals;

// How the producer puts a value in.
enum class Put {
  Reserve,     // co_await reserve(), then Permit::send
  TryReserve,  // try_reserve(); when full, wait for the consumer's room signal
  TrySend,     // try_send(); when full, wait for the consumer's room signal
};

// How the consumer waits.
enum class Take {
  Recv,    // plain recv()
  Select,  // recv() as a select branch against a signal the producer fires often
};

struct Round {
  Round(Sender<int> sender, Receiver<int> receiver) : tx(std::move(sender)), rx(std::move(receiver)) {}
  Sender<int> tx;
  Receiver<int> rx;
  Notify room;  // consumer → producer: a value was taken
  Notify poke;  // producer → consumer: a competing select branch
};

constexpr int kValues = 64;

asio::awaitable<bool> produce(std::shared_ptr<Round> r, Put put) {
  for (int i = 0; i < kValues; ++i) {
    switch (put) {
      case Put::Reserve: {
        std::optional<Permit<int>> permit = co_await r->tx.reserve();
        if (!permit) co_return false;
        std::move(*permit).send(i);
        break;
      }
      case Put::TryReserve:
        for (;;) {
          auto permit = r->tx.try_reserve();
          if (permit) {
            std::move(*permit).send(i);
            break;
          }
          if (permit.error() == ChannelError::Closed) co_return false;
          co_await r->room.notified();
        }
        break;
      case Put::TrySend:
        for (;;) {
          auto sent = r->tx.try_send(i);
          if (sent) break;
          if (sent.error().kind == ChannelError::Closed) co_return false;
          co_await r->room.notified();
        }
        break;
    }
    r->poke.notify_one();
  }
  r->tx.close();
  co_return true;
}

// The values received, in order, up to the end of the channel.
asio::awaitable<std::vector<int>> consume(std::shared_ptr<Round> r, Take take) {
  std::vector<int> got;
  for (;;) {
    std::optional<int> value;
    if (take == Take::Recv) {
      value = co_await r->rx.recv();
    } else {
      auto recv_wait = r->rx.recv();
      auto poke_wait = r->poke.notified();
      auto won = co_await select(std::move(recv_wait), std::move(poke_wait));
      if (won.index() == 1) continue;
      value = std::get<0>(won);
    }
    if (!value) break;
    got.push_back(*value);
    r->room.notify_one();
  }
  co_return got;
}

struct WakeCase {
  std::string name;
  std::size_t workers;
  std::size_t capacity;
  Put put;
  Take take;
};

// The watchdog turns a lost wake-up into a failure instead of a hung test; it never
// fires on a working channel.
TEST(ChannelWakeup, ParkedReceiverIsAlwaysWokenAcrossThreads) {
  const std::vector<WakeCase> cases{
      {"reserve, capacity 1", 2, 1, Put::Reserve, Take::Recv},
      {"reserve, capacity 4", 2, 4, Put::Reserve, Take::Recv},
      {"reserve, capacity 4, four workers", 4, 4, Put::Reserve, Take::Recv},
      {"try_reserve, capacity 1", 2, 1, Put::TryReserve, Take::Recv},
      {"try_reserve, capacity 4", 2, 4, Put::TryReserve, Take::Recv},
      {"try_send, capacity 1", 2, 1, Put::TrySend, Take::Recv},
      {"try_send, capacity 4", 2, 4, Put::TrySend, Take::Recv},
      {"reserve, capacity 1, select", 2, 1, Put::Reserve, Take::Select},
      {"reserve, capacity 4, select", 2, 4, Put::Reserve, Take::Select},
      {"try_reserve, capacity 4, select", 2, 4, Put::TryReserve, Take::Select},
      {"try_send, capacity 1, select", 2, 1, Put::TrySend, Take::Select},
      {"try_send, capacity 4, select, four workers", 4, 4, Put::TrySend, Take::Select},
  };
  constexpr int kRounds = 100;
  std::vector<int> want(kValues);
  for (int i = 0; i < kValues; ++i) want[i] = i;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = Runtime::create(c.workers);
    ASSERT_TRUE(runtime);
    SystemClock clock;
    for (int round = 0; round < kRounds; ++round) {
      auto [tx, rx] = channel<int>(c.capacity);
      auto r = std::make_shared<Round>(std::move(tx), std::move(rx));
      // Either side may start first.
      Task<std::vector<int>> consumer;
      Task<bool> producer;
      if (round % 2 == 0) {
        consumer = (*runtime)->spawn(consume(r, c.take));
        producer = (*runtime)->spawn(produce(r, c.put));
      } else {
        producer = (*runtime)->spawn(produce(r, c.put));
        consumer = (*runtime)->spawn(consume(r, c.take));
      }
      auto watch = [&]() -> asio::awaitable<std::optional<JoinResult<std::vector<int>>>> {
        auto join = consumer.join();
        auto joined = co_await with_timeout(clock, 20s, std::move(join));
        if (!joined) co_return std::nullopt;
        co_return std::move(*joined);
      };
      std::optional<JoinResult<std::vector<int>>> got = (*runtime)->block_on(watch());
      ASSERT_TRUE(got) << "round " << round << ": the consumer was never woken";
      ASSERT_TRUE(*got) << "round " << round;
      ASSERT_EQ(**got, want) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace kuvo_common::runtime
