// The cost of one wait of the kit: two tasks on two strands hand a turn back and forth
// through a pair of Notify (each round parks one wait on each side); and a wait that
// loses a select every round (parked, then cancelled), as a timeout's branch does
// whenever the awaited work comes first. The argument is the number of workers: with one, no thread ever
// sleeps and the figure is the machinery's own cost; with two, the hand-overs between
// threads weigh in.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/select.h"

namespace {

using kuvo_common::runtime::Notify;
using kuvo_common::runtime::Runtime;

// A runtime with as many workers as the benchmark's argument; none (and the run marked
// skipped) when it cannot be made.
std::unique_ptr<Runtime> bench_runtime(benchmark::State& state) {
  auto runtime = Runtime::create(static_cast<std::size_t>(state.range(0)));
  if (!runtime) {
    state.SkipWithError("runtime");
    return nullptr;
  }
  return std::move(*runtime);
}

asio::awaitable<void> bounce(Notify& mine, Notify& theirs, std::int64_t rounds, bool starts) {
  for (std::int64_t i = 0; i < rounds; ++i) {
    if (starts) theirs.notify_one();
    co_await mine.notified();
    if (!starts) theirs.notify_one();
  }
}

void NotifyPingPong(benchmark::State& state) {
  auto runtime = bench_runtime(state);
  if (!runtime) return;
  constexpr std::int64_t kRounds = 100'000;
  for (auto _ : state) {
    Notify ping;
    Notify pong;
    auto a = runtime->spawn(bounce(ping, pong, kRounds, true));
    auto b = runtime->spawn(bounce(pong, ping, kRounds, false));
    runtime->block_on(a.join());
    runtime->block_on(b.join());
  }
  state.SetItemsProcessed(state.iterations() * kRounds * 2);
}

// Each round a ready branch wins over a parked notified_unless_cancelled().
asio::awaitable<void> lose_races(Notify& never, Notify& ready, std::int64_t rounds) {
  namespace rt = kuvo_common::runtime;
  for (std::int64_t i = 0; i < rounds; ++i) {
    ready.notify_one();
    auto winner = co_await rt::select_biased(ready.notified(), never.notified_unless_cancelled());
    benchmark::DoNotOptimize(winner.index());
  }
}

void NotifyCancelledWait(benchmark::State& state) {
  auto runtime = bench_runtime(state);
  if (!runtime) return;
  constexpr std::int64_t kRounds = 50'000;
  for (auto _ : state) {
    Notify never;
    Notify ready;
    auto task = runtime->spawn(lose_races(never, ready, kRounds));
    runtime->block_on(task.join());
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}

BENCHMARK(NotifyPingPong)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NotifyCancelledWait)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
