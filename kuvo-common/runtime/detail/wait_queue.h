#pragma once
// The waiting machinery shared by every primitive of the kit (channel, notify,
// semaphore, mutex, oneshot, watch, task join).
//
// A wait is an asio asynchronous operation. The primitive keeps parked waiters in a
// FIFO WaitList under its own std::mutex; whoever makes progress (a send, a release,
// a notify) pops a waiter and fulfils it under that lock. The completion itself is
// always posted to the waiter's executor, never run inline, so no lock is held while
// user code runs.
//
// Cancellation (asio cancellation slots: select, with_timeout, task abort, the
// awaitable operators) is handled in two ways:
//  - a waiter still parked is unlinked and completes with operation_aborted;
//  - a waiter already fulfilled whose completion has not run yet hands its result
//    back to the primitive (the value returns to the channel, the permit to the
//    semaphore, the lock to the next waiter) and completes with operation_aborted.
// So a cancelled wait never consumes anything and no wake-up is delivered to the dead.
// Cancellation must be emitted from the executor the waiting coroutine runs on (a
// strand: every task of the kit has one), as asio requires.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace kuvo_common::runtime::detail {

template <class R>
class WaitList;

// One parked wait that will receive an R.
template <class R>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Both are called with the primitive's lock held and only post the completion.
  virtual void fulfil(R result) = 0;
  virtual void fail() = 0;  // completes with operation_aborted

  std::size_t amount = 1;      // what the waiter asks for (semaphore permits)
  std::int64_t order_key = 0;  // sort key for lists that are not FIFO (sleepers)

 private:
  friend class WaitList<R>;
  bool linked_ = false;
  typename std::list<std::shared_ptr<Waiter>>::iterator pos_;
};

// FIFO of parked waiters; guarded by the owning primitive's lock.
template <class R>
class WaitList {
 public:
  using Ptr = std::shared_ptr<Waiter<R>>;

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  Waiter<R>& front() { return *items_.front(); }

  void push(Ptr waiter) {
    Waiter<R>* raw = waiter.get();
    raw->pos_ = items_.insert(items_.end(), std::move(waiter));
    raw->linked_ = true;
  }

  Ptr pop() {
    if (items_.empty()) return nullptr;
    Ptr waiter = std::move(items_.front());
    items_.pop_front();
    waiter->linked_ = false;
    return waiter;
  }

  // Unlinks the waiter if it is still parked here and hands back the list's reference.
  Ptr remove(Waiter<R>* waiter) {
    if (!waiter->linked_) return nullptr;
    Ptr keep = std::move(*waiter->pos_);
    items_.erase(waiter->pos_);
    waiter->linked_ = false;
    return keep;
  }

  // Unlinks every waiter for which pred(waiter) holds, in list order.
  template <class Pred>
  std::vector<Ptr> take_if(Pred pred) {
    std::vector<Ptr> taken;
    for (auto it = items_.begin(); it != items_.end();) {
      if (pred(**it)) {
        (*it)->linked_ = false;
        taken.push_back(std::move(*it));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

  template <class Fn>
  void for_each(Fn fn) const {
    for (const auto& waiter : items_) fn(*waiter);
  }

  // Fails every parked waiter (close, destruction).
  void fail_all() {
    while (Ptr waiter = pop()) waiter->fail();
  }

 private:
  std::list<Ptr> items_;
};

// What a wait needs to know about its primitive.
template <class R>
struct WaitHost {
  std::mutex* mutex = nullptr;
  std::shared_ptr<void> keep_alive;  // the primitive's shared state
  WaitList<R>* list = nullptr;
  // Called under the lock when a fulfilled waiter turns out to be cancelled.
  std::function<void(R&&)> give_back;
  // Called under the lock after a parked waiter left the list by cancellation (the
  // waiters behind it may now be served).
  std::function<void()> after_unlink = nullptr;
};

template <class R, class Handler>
class WaitOp final : public Waiter<R>, public std::enable_shared_from_this<WaitOp<R, Handler>> {
 public:
  WaitOp(Handler handler, WaitHost<R> host)
      : handler_(std::move(handler)),
        work_(
            asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)),
        host_(std::move(host)) {}

  const WaitHost<R>& host() const { return host_; }

  void install_cancellation() {
    slot_ = asio::get_associated_cancellation_slot(handler_);
    if (slot_.is_connected()) slot_.template emplace<CancelHandler>(this);
  }

  void fulfil(R result) override {
    result_.emplace(std::move(result));
    schedule();
  }
  void fail() override { schedule(); }

 private:
  struct CancelHandler {
    WaitOp* op;
    void operator()(asio::cancellation_type type) { op->on_cancel(type); }
  };

  void schedule() {
    asio::post(work_, [self = this->shared_from_this()]() mutable { self->finish(); });
  }

  void on_cancel(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    std::lock_guard lock(*host_.mutex);
    if (auto self = host_.list->remove(this)) {
      self->fail();
      if (host_.after_unlink) host_.after_unlink();
    } else if (!finished_) {
      cancel_requested_ = true;
    }
  }

  void finish() {
    {
      std::lock_guard lock(*host_.mutex);
      if (cancel_requested_ && result_) {
        if (host_.give_back) host_.give_back(std::move(*result_));
        result_.reset();
      }
      finished_ = true;
    }
    if (slot_.is_connected()) slot_.clear();
    Handler handler = std::move(handler_);
    if (result_) {
      R result = std::move(*result_);
      result_.reset();
      std::move(handler)(std::error_code{}, std::move(result));
    } else {
      std::move(handler)(std::error_code(asio::error::operation_aborted), R{});
    }
  }

  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work_;
  WaitHost<R> host_;
  asio::cancellation_slot slot_;
  std::optional<R> result_;
  bool cancel_requested_ = false;  // guarded by the host's lock
  bool finished_ = false;          // guarded by the host's lock
};

// Starts a wait: under the host's lock, `try_now()` (returning std::optional<R>)
// either completes it at once or the waiter parks at the back of the host's list.
template <class R, class Token, class TryNow>
auto async_wait(WaitHost<R> host, TryNow try_now, std::size_t amount, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, R)>(
      [](auto handler, WaitHost<R> wait_host, TryNow try_first, std::size_t wanted) {
        using Op = WaitOp<R, std::decay_t<decltype(handler)>>;
        auto op = std::make_shared<Op>(std::move(handler), std::move(wait_host));
        op->amount = wanted;
        op->install_cancellation();
        std::mutex& mutex = *op->host().mutex;
        std::lock_guard lock(mutex);
        if (std::optional<R> ready = try_first(static_cast<Waiter<R>&>(*op))) {
          op->fulfil(std::move(*ready));
        } else {
          op->host().list->push(op);
        }
      },
      token, std::move(host), std::move(try_now), amount);
}

}  // namespace kuvo_common::runtime::detail
