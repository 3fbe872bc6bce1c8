#pragma once
// spawn_blocking(fn): runs fn() on the blocking pool of the current runtime and resumes
// the awaiting coroutine on its own executor with fn's result (an exception thrown by
// fn is rethrown there). Use it for anything that may block: getaddrinfo, waiting for
// a child process, /proc scans, file saves.
//
//   auto scan = [path] { return read_proc_listing(path); };
//   auto entries = co_await spawn_blocking(std::move(scan));
//
// Name the function first, as above: g++ 12 destroys a lambda with captures (or any
// aggregate temporary that owns something) twice when it is written inside a co_await
// expression.
//
// A cancelled wait (abort, select, with_timeout) resumes at once with
// operation_aborted; fn itself cannot be interrupted and runs to its end, its result
// dropped. fn therefore owns everything it touches (capture by value).
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "kuvo-common/runtime/detail/runtime_service.h"

namespace kuvo_common::runtime {

namespace detail {

template <class V, class Handler>
class BlockingOp : public std::enable_shared_from_this<BlockingOp<V, Handler>> {
 public:
  explicit BlockingOp(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void install_cancellation() {
    slot_ = asio::get_associated_cancellation_slot(handler_);
    if (slot_.is_connected()) slot_.template emplace<CancelHandler>(this);
  }

  void complete(std::exception_ptr error, std::optional<V> value) {
    std::lock_guard lock(mutex_);
    if (done_) return;  // the waiter was cancelled: the result is dropped
    done_ = true;
    error_ = std::move(error);
    value_ = std::move(value);
    asio::post(work_, [self = this->shared_from_this()] { self->finish(); });
  }

 private:
  struct CancelHandler {
    BlockingOp* op;
    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      op->complete(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), std::nullopt);
    }
  };

  void finish() {
    if (slot_.is_connected()) slot_.clear();
    Handler handler = std::move(handler_);
    std::move(handler)(std::move(error_), std::move(value_));
  }

  std::mutex mutex_;
  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work_;
  asio::cancellation_slot slot_;
  bool done_ = false;
  std::exception_ptr error_;
  std::optional<V> value_;
};

}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  BlockingPool& pool = detail::runtime_service(executor).pool();
  // Built outside the co_await expression (g++ 12 may destroy its temporaries twice).
  auto run = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<V>)>(
      [&pool](auto handler, F job) {
        using Op = detail::BlockingOp<V, std::decay_t<decltype(handler)>>;
        auto op = std::make_shared<Op>(std::move(handler));
        op->install_cancellation();
        pool.submit([op, job = std::move(job)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              job();
              op->complete(nullptr, std::monostate{});
            } else {
              op->complete(nullptr, job());
            }
          } catch (...) {
            op->complete(std::current_exception(), std::nullopt);
          }
        });
      },
      asio::use_awaitable, std::move(fn));
  std::optional<V> result = co_await std::move(run);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace kuvo_common::runtime
