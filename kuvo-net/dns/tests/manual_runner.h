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

namespace kuvo_net::dns::testing {

struct ManualRunner {
  asio::io_context context{1};
  std::shared_ptr<kuvo_common::runtime::ManualClock> clock =
      std::make_shared<kuvo_common::runtime::ManualClock>();

  template <class T>
  std::future<T> start(asio::awaitable<T> body) {
    return asio::co_spawn(context, std::move(body), asio::use_future);
  }
  void settle() {
    for (int i = 0; i < 8; ++i) {
      context.restart();
      context.poll();
    }
  }
  template <class T>
  static bool ready(const std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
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
