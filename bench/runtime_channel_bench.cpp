// Channel throughput across threads: one producer task and one consumer (block_on on
// the main thread) moving small values through a bounded channel, for a few
// capacities; and the same with try_send and permits, which skip the wait machinery
// while there is room.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/runtime.h"

namespace {

using kuvo_common::runtime::Receiver;
using kuvo_common::runtime::Runtime;
using kuvo_common::runtime::Sender;

asio::awaitable<void> produce(Sender<std::uint64_t> tx, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    if (!co_await tx.send(static_cast<std::uint64_t>(i))) co_return;
  }
}

asio::awaitable<void> produce_with_permits(Sender<std::uint64_t> tx, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    auto permit = co_await tx.reserve();
    if (!permit) co_return;
    std::move(*permit).send(static_cast<std::uint64_t>(i));
  }
}

asio::awaitable<std::uint64_t> consume(Receiver<std::uint64_t>& rx) {
  std::uint64_t sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

template <bool kPermits>
void ChannelSendRecv(benchmark::State& state) {
  auto runtime = Runtime::create(2);
  if (!runtime) {
    state.SkipWithError("runtime");
    return;
  }
  const auto capacity = static_cast<std::size_t>(state.range(0));
  constexpr std::int64_t kMessages = 100'000;
  for (auto _ : state) {
    auto [tx, rx] = kuvo_common::runtime::channel<std::uint64_t>(capacity);
    auto producer = (*runtime)->spawn(kPermits ? produce_with_permits(std::move(tx), kMessages)
                                               : produce(std::move(tx), kMessages));
    benchmark::DoNotOptimize((*runtime)->block_on(consume(rx)));
    (*runtime)->block_on(producer.join());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

BENCHMARK(ChannelSendRecv<false>)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ChannelSendRecv<true>)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
