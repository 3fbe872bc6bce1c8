#pragma once
// select: waits for the first of several awaitables and cancels the rest.
//
//   auto won = co_await select(commands.recv(), room.notified(), clock.sleep_until(t));
//   switch (won.index()) {
//     case 0: ... std::get<0>(won) ...   // std::optional<Command>
//     case 1: ...                        // std::monostate for awaitable<void>
//     case 2: ...
//   }
//
// The result is a std::variant whose index() is the branch that won and whose
// alternative is that branch's value (std::monostate for awaitable<void>; the same
// type may appear twice). Every branch is started; each time, the start goes round
// from a branch chosen at random, so that of several ready branches each wins in turn
// and none starves (asio's operator|| always favours the left one). select_biased
// starts at the first branch instead (used by with_timeout: the operation before its
// limit).
//
// The losing branches are cancelled and select returns only after all have ended.
// For the kit's own waits (recv, notified, acquire, lock, join, sleep) a cancelled
// loser gives back whatever it had already taken, so nothing is lost. An arbitrary
// awaitable that finished anyway has its result dropped: give select only waits whose
// result may be dropped (readiness waits, timers) besides the kit's own.
//
// An exception from the first branch to end is rethrown; cancelling select cancels
// every branch and throws operation_aborted.
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "kuvo-common/runtime/detail/executors.h"

namespace kuvo_common::runtime {

template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class... Ts>
using SelectResult = std::variant<SelectValue<Ts>...>;

namespace detail {

std::size_t random_branch(std::size_t count);

template <class Handler, class... Ts>
class SelectOp : public std::enable_shared_from_this<SelectOp<Handler, Ts...>> {
 public:
  static constexpr std::size_t N = sizeof...(Ts);
  using Result = SelectResult<Ts...>;

  SelectOp(Handler handler, asio::any_io_executor executor, std::tuple<asio::awaitable<Ts>...> branches)
      : handler_(std::move(handler)), strand_(make_strand_on(executor)), branches_(std::move(branches)) {}

  void start(std::size_t first) {
    slot_ = asio::get_associated_cancellation_slot(handler_);
    if (slot_.is_connected()) slot_.template emplace<ParentCancel>(this);
    // Branches are started from the strand, so that no signal is emitted while another
    // branch is still being connected to its slot. Dispatched, not posted: on a worker
    // they start at once instead of after a trip through the scheduler, often to the
    // other worker; a select sits on the way of most round trips.
    dispatch_to(strand_, [self = this->shared_from_this(), first] {
      self->launch_all(first, std::make_index_sequence<N>{});
    });
  }

 private:
  struct ParentCancel {
    SelectOp* op;
    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      post_to(op->strand_, [self = op->shared_from_this(), type] { self->cancel_all(type, N); });
    }
  };

  template <std::size_t... I>
  void launch_all(std::size_t first, std::index_sequence<I...>) {
    using Launch = void (SelectOp::*)();
    static constexpr std::array<Launch, N> launches{&SelectOp::template launch<I>...};
    for (std::size_t k = 0; k < N; ++k) (this->*launches[(first + k) % N])();
  }

  template <std::size_t I>
  void launch() {
    asio::co_spawn(
        strand_, std::move(std::get<I>(branches_)),
        asio::bind_cancellation_slot(
            signals_[I].slot(), [self = this->shared_from_this()](std::exception_ptr error, auto... value) {
              self->template on_branch_done<I>(std::move(error), std::move(value)...);
            }));
  }

  void cancel_all(asio::cancellation_type type, std::size_t except) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i != except && !ended_[i]) signals_[i].emit(type);
    }
  }

  template <std::size_t I, class... V>
  void on_branch_done(std::exception_ptr error, V... value) {
    ended_[I] = true;
    if (!result_ && !error_) {
      if (error) {
        error_ = std::move(error);
      } else if constexpr (sizeof...(V) == 0) {
        result_.emplace(std::in_place_index<I>);
      } else {
        result_.emplace(std::in_place_index<I>, std::move(value)...);
      }
      cancel_all(asio::cancellation_type::terminal, I);
    }
    if (++ended_count_ == N) {
      // The waiter resumes here when it can, for the same reason. No lock is held, and
      // a branch never ends inside the select's own initiation (co_spawn posts first).
      dispatch_to(asio::get_associated_executor(handler_),
                  [self = this->shared_from_this()] { self->finish(); });
    }
  }

  void finish() {
    if (slot_.is_connected()) slot_.clear();
    Handler handler = std::move(handler_);
    std::move(handler)(std::move(error_), std::move(result_));
  }

  Handler handler_;
  // The branches' strand, nested in the waiter's. The waiter needs no work guard of its
  // own while the branches run: it is a coroutine, and co_spawn holds the work for it.
  asio::any_io_executor strand_;
  std::tuple<asio::awaitable<Ts>...> branches_;
  asio::cancellation_slot slot_;
  std::array<asio::cancellation_signal, N> signals_;
  std::array<bool, N> ended_{};
  std::size_t ended_count_ = 0;
  std::optional<Result> result_;
  std::exception_ptr error_;
};

template <class... Ts>
asio::awaitable<SelectResult<Ts...>> select_from(std::size_t first, asio::awaitable<Ts>... branches) {
  static_assert(sizeof...(Ts) > 0, "select needs at least one branch");
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::tuple<asio::awaitable<Ts>...> all(std::move(branches)...);
  auto run = asio::async_initiate<const asio::use_awaitable_t<>&,
                                  void(std::exception_ptr, std::optional<SelectResult<Ts...>>)>(
      [](auto handler, asio::any_io_executor ex, std::size_t start,
         std::tuple<asio::awaitable<Ts>...> started) {
        using Op = SelectOp<std::decay_t<decltype(handler)>, Ts...>;
        auto op = std::make_shared<Op>(std::move(handler), std::move(ex), std::move(started));
        op->start(start);
      },
      asio::use_awaitable, executor, first, std::move(all));
  std::optional<SelectResult<Ts...>> result = co_await std::move(run);
  co_return std::move(*result);
}

}  // namespace detail

template <class... Ts>
asio::awaitable<SelectResult<Ts...>> select(asio::awaitable<Ts>... branches) {
  return detail::select_from(detail::random_branch(sizeof...(Ts)), std::move(branches)...);
}

template <class... Ts>
asio::awaitable<SelectResult<Ts...>> select_biased(asio::awaitable<Ts>... branches) {
  return detail::select_from(0, std::move(branches)...);
}

}  // namespace kuvo_common::runtime
