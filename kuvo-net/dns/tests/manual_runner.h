#pragma once
// Runs coroutines on one io_context stepped by the test thread, against a manual clock:
// time moves only from one sleeper's deadline to the next, so timed behaviour is seen
// at its exact instants without sleeping.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>

#include "kuvo-common/runtime/clock.h"
#include "tests/lib/stepper.h"

namespace kuvo_net::dns::testing {

struct ManualRunner : kuvo_test::Stepper {
  std::shared_ptr<kuvo_common::runtime::ManualClock> clock =
      std::make_shared<kuvo_common::runtime::ManualClock>();

  void settle() { kuvo_test::Stepper::settle(8); }
  // Moves the clock from deadline to deadline until `f` is ready (or `limit` passed).
  template <class T>
  void run_until(const std::future<T>& f, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    const auto end = clock->now() + limit;
    settle();
    while (!ready(f) && clock->now() < end) {
      const auto next = clock->next_deadline();
      if (!next) break;
      clock->advance(*next > clock->now() ? *next - clock->now() : std::chrono::steady_clock::duration{});
      settle();
    }
  }
  // Moves the clock to `t0 + offset` (waking sleepers on the way).
  void advance_to(std::chrono::steady_clock::time_point target) {
    settle();
    while (clock->now() < target) {
      auto next = clock->next_deadline();
      auto step = (next && *next < target ? *next : target) - clock->now();
      clock->advance(step);
      settle();
    }
  }
};

}  // namespace kuvo_net::dns::testing
