#pragma once
// with_timeout(clock, limit, op): op's value, or TimedOut when `limit` passes first on
// `clock` (op is then cancelled and has taken nothing, for the kit's own waits). When
// op and the limit end together, op wins.
//
//   auto reply = co_await with_timeout(clock, std::chrono::seconds(10), exchange());
//   if (!reply) return EngineError::timeout("DNS: время вышло");
#include <asio/awaitable.hpp>
#include <expected>
#include <type_traits>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/select.h"

namespace kuvo_common::runtime {

struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(Clock& clock, Clock::Duration limit,
                                                         asio::awaitable<T> op) {
  auto race = select_biased(std::move(op), clock.sleep_for(limit));
  auto won = co_await std::move(race);
  if (won.index() == 1) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(std::get<0>(won));
  }
}

}  // namespace kuvo_common::runtime
