/*
 * Provides two clocks behind one interface: one reads the system's time and sleeps on asio timers,
 * the other is moved by hand. The manual clock derives its readings from two durations, elapsed
 * and suspended, kept under one mutex with the list of sleepers. A sleep parks there with its
 * deadline as key, and advance() moves elapsed and wakes those that are due.
 */
#include "kuvo-common/runtime/clock.h"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <numeric>
#include <utility>
#include <vector>

#include "kuvo-common/clocks.h"

namespace kuvo_common::runtime {

namespace {
// Where a ManualClock starts: far enough from zero that "now minus a limit" stays positive.
constexpr std::chrono::hours kManualStart{24};
constexpr std::uint64_t kManualBootMillis = 1'000'000;
constexpr std::chrono::seconds kManualWallStart{1'700'000'000};

std::uint64_t millis(Clock::Duration d) {
  // Rounds toward zero, so 1.9 ms gives 1; a negative duration would wrap to a huge number.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
}  // namespace

Clock::Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }
std::uint64_t SystemClock::boottime_millis() const { return kuvo_common::boottime_millis(); }
std::chrono::system_clock::time_point SystemClock::wall_now() const {
  return std::chrono::system_clock::now();
}
std::uint64_t SystemClock::stamp_millis() const { return kuvo_common::stamp_millis(); }

asio::awaitable<void> SystemClock::sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> SystemClock::sleep_until_unless_cancelled(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  std::error_code error;
  // redirect_error stores the failure in error instead of throwing, so a cancelled wait reaches
  // the return below and yields false.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}

Clock::Instant ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return Instant(kManualStart) + state_->elapsed;
}

std::uint64_t ManualClock::boottime_millis() const {
  std::lock_guard lock(state_->mutex);
  // After advance(2 s) and suspend(3 s) this gives 1'000'000 + 5000 = 1'005'000, while
  // stamp_millis() gives 2001.
  return kManualBootMillis + millis(state_->elapsed + state_->suspended);
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(state_->mutex);
  return std::chrono::system_clock::time_point(kManualWallStart) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(state_->elapsed + state_->suspended);
}

std::uint64_t ManualClock::stamp_millis() const {
  std::lock_guard lock(state_->mutex);
  // The added one makes a fresh clock return 1, keeping 0 free to mean never.
  return millis(state_->elapsed) + 1;
}

// Shared by both sleeps; the token decides whether cancellation throws or sets an error code. It
// must be defined before them because its return type is deduced.
template <class Token>
auto ManualClock::wait_until(Instant deadline, Token&& token) {
  detail::WaitHost<bool> host{&state_->mutex, &state_->sleepers};
  const std::int64_t key = deadline.time_since_epoch().count();
  return detail::async_wait<bool>(
      host, state_,
      [raw = state_.get(), deadline, key](detail::Waiter<bool>& waiter) -> std::optional<bool> {
        // The key is the deadline in steady clock ticks, the form that advance() and
        // next_deadline() compare.
        waiter.order_key = key;
        // A deadline equal to the current time counts as reached, matching the <= in advance().
        if (Instant(kManualStart) + raw->elapsed >= deadline) return true;
        return std::nullopt;
      },
      1, std::forward<Token>(token));
}

asio::awaitable<void> ManualClock::sleep_until(Instant deadline) {
  // Built outside the co_await expression: g++ 12 may destroy temporaries of a co_await
  // expression twice, which a capture that owns something does not survive.
  auto wait = wait_until(deadline, asio::use_awaitable);
  co_await std::move(wait);
}

asio::awaitable<bool> ManualClock::sleep_until_unless_cancelled(Instant deadline) {
  std::error_code error;
  auto wait = wait_until(deadline, asio::redirect_error(asio::use_awaitable, error));
  co_await std::move(wait);
  co_return !error;
}

void ManualClock::advance(Duration duration) {
  std::lock_guard lock(state_->mutex);
  state_->elapsed += duration;
  const std::int64_t now_key = (Instant(kManualStart) + state_->elapsed).time_since_epoch().count();
  // Due sleepers leave the list before any is woken, so sleepers() no longer counts them.
  auto due = state_->sleepers.take_if([&](const detail::Waiter<bool>& w) { return w.order_key <= now_key; });
  // Earlier deadline first, equal ones in the order they went to sleep. (Not
  // stable_sort: libstdc++'s uses the deprecated get_temporary_buffer.)
  std::vector<std::size_t> order(due.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The index in each pair breaks ties. Keys 30, 10, 10 at positions 0, 1, 2 are woken in the
  // order 1, 2, 0.
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    return std::pair(due[a]->order_key, a) < std::pair(due[b]->order_key, b);
  });
  for (std::size_t i : order) due[i]->fulfil(true);
}

void ManualClock::suspend(Duration duration) {
  std::lock_guard lock(state_->mutex);
  // Only boottime_millis() and wall_now() add this value, so no deadline comes nearer.
  state_->suspended += duration;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

std::optional<Clock::Instant> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  std::optional<std::int64_t> earliest;
  state_->sleepers.for_each([&](const detail::Waiter<bool>& w) {
    if (!earliest || w.order_key < *earliest) earliest = w.order_key;
  });
  if (!earliest) return std::nullopt;
  // Reverses the conversion made in wait_until(); both use the same tick unit, so the deadline
  // comes back exactly.
  return Instant(Duration(*earliest));
}

}  // namespace kuvo_common::runtime
