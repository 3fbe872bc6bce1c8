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
//
// A wait is cheap because it is on every read and write of a busy stream: one
// allocation from the handler's allocator (asio's per-thread recycling one by default)
// holds the whole operation, the list is intrusive, the host is a few plain pointers,
// and the completion goes straight to the concrete strand when the handler's executor
// wraps one. Exactly one party owns a waiter at any time: the list while it is parked,
// whoever popped it until it calls fulfil() or fail(), then the posted completion.
// Waits are made by coroutines only: co_spawn keeps the context's work for the whole
// coroutine, so a parked wait tracks no work of its own.
#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/recycling_allocator.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "kuvo-common/runtime/detail/executors.h"

namespace kuvo_common::runtime::detail {

template <class R>
class WaitList;

// One parked wait that will receive an R.
template <class R>
class Waiter {
 public:
  // Both are called with the primitive's lock held and only post the completion; the
  // waiter passes to that completion (the caller must own it: fresh off pop(),
  // remove() or take_if()).
  virtual void fulfil(R result) = 0;
  virtual void fail() = 0;  // completes with operation_aborted

  std::size_t amount = 1;      // what the waiter asks for (semaphore permits)
  std::int64_t order_key = 0;  // sort key for lists that are not FIFO (sleepers)

 protected:
  Waiter() = default;
  virtual ~Waiter() = default;
  // Frees a waiter that will never complete: its handler is destroyed unrun (the list
  // itself went away with waiters still parked).
  virtual void discard() = 0;

 private:
  friend class WaitList<R>;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool linked_ = false;
};

// FIFO of parked waiters, linked through the waiters themselves; guarded by the owning
// primitive's lock. pop(), remove() and take_if() hand the waiters they unlink to the
// caller, who fulfils or fails each.
template <class R>
class WaitList {
 public:
  using Ptr = Waiter<R>*;

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() {
    while (Ptr waiter = pop()) waiter->discard();
  }

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  Waiter<R>& front() { return *head_; }

  void push(Ptr waiter) {
    waiter->prev_ = tail_;
    waiter->next_ = nullptr;
    if (tail_) {
      tail_->next_ = waiter;
    } else {
      head_ = waiter;
    }
    tail_ = waiter;
    waiter->linked_ = true;
    ++size_;
  }

  Ptr pop() {
    if (!head_) return nullptr;
    Ptr waiter = head_;
    unlink(waiter);
    return waiter;
  }

  // Unlinks the waiter if it is still parked here; null when it is not.
  Ptr remove(Waiter<R>* waiter) {
    if (!waiter->linked_) return nullptr;
    unlink(waiter);
    return waiter;
  }

  // Unlinks every waiter for which pred(waiter) holds, in list order.
  template <class Pred>
  std::vector<Ptr> take_if(Pred pred) {
    std::vector<Ptr> taken;
    for (Ptr waiter = head_; waiter;) {
      Ptr next = waiter->next_;
      if (pred(static_cast<const Waiter<R>&>(*waiter))) {
        unlink(waiter);
        taken.push_back(waiter);
      }
      waiter = next;
    }
    return taken;
  }

  template <class Fn>
  void for_each(Fn fn) const {
    for (const Waiter<R>* waiter = head_; waiter; waiter = waiter->next_) fn(*waiter);
  }

  // Fails every parked waiter (close, destruction).
  void fail_all() {
    while (Ptr waiter = pop()) waiter->fail();
  }

 private:
  void unlink(Ptr waiter) {
    (waiter->prev_ ? waiter->prev_->next_ : head_) = waiter->next_;
    (waiter->next_ ? waiter->next_->prev_ : tail_) = waiter->prev_;
    waiter->prev_ = nullptr;
    waiter->next_ = nullptr;
    waiter->linked_ = false;
    --size_;
  }

  Ptr head_ = nullptr;
  Ptr tail_ = nullptr;
  std::size_t size_ = 0;
};

// What a wait needs to know about its primitive: plain pointers, so that making a wait
// copies no callable and counts no reference beyond `keep_alive`.
template <class R>
struct WaitHost {
  std::mutex* mutex = nullptr;
  WaitList<R>* list = nullptr;
  void* owner = nullptr;  // handed to the hooks (the primitive's state)
  // Called under the lock when a fulfilled waiter turns out to be cancelled.
  void (*give_back)(void* owner, R&& result) = nullptr;
  // Called under the lock after a parked waiter left the list by cancellation (the
  // waiters behind it may now be served).
  void (*after_unlink)(void* owner) = nullptr;
};

template <class R, class Handler>
class WaitOp final : public Waiter<R> {
  using Allocator = typename std::allocator_traits<
      asio::associated_allocator_t<Handler, asio::recycling_allocator<void>>>::template rebind_alloc<WaitOp>;

 public:
  // The one allocation of a wait.
  static WaitOp* create(Handler handler, const WaitHost<R>& host, std::shared_ptr<void> keep_alive) {
    Allocator allocator = allocator_of(handler);
    WaitOp* op = std::allocator_traits<Allocator>::allocate(allocator, 1);
    try {
      return ::new (static_cast<void*>(op)) WaitOp(std::move(handler), host, std::move(keep_alive));
    } catch (...) {
      std::allocator_traits<Allocator>::deallocate(allocator, op, 1);
      throw;
    }
  }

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
  WaitOp(Handler handler, const WaitHost<R>& host, std::shared_ptr<void> keep_alive)
      : handler_(std::move(handler)), host_(host), keep_alive_(std::move(keep_alive)) {}
  ~WaitOp() override = default;

  struct CancelHandler {
    WaitOp* op;
    void operator()(asio::cancellation_type type) { op->on_cancel(type); }
  };

  // The posted completion owns the op; destroyed unrun (its context went away), it
  // frees the op with its handler.
  class Completion {
   public:
    explicit Completion(WaitOp* op) : op_(op) {}
    Completion(Completion&& other) noexcept : op_(std::exchange(other.op_, nullptr)) {}
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
      if (op_) op_->discard();
    }
    void operator()() { std::exchange(op_, nullptr)->finish(); }

   private:
    WaitOp* op_;
  };

  void discard() override {
    if (slot_.is_connected()) slot_.clear();
    Allocator allocator = allocator_of(handler_);
    this->~WaitOp();
    std::allocator_traits<Allocator>::deallocate(allocator, this, 1);
  }

  static Allocator allocator_of(const Handler& handler) {
    return Allocator(asio::get_associated_allocator(handler, asio::recycling_allocator<void>()));
  }

  void schedule() { post_to(asio::get_associated_executor(handler_), Completion(this)); }

  // On the waiter's executor, like finish(): the op is alive (parked, or owned by the
  // pending completion) until finish() clears the slot.
  void on_cancel(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    std::lock_guard lock(*host_.mutex);
    if (host_.list->remove(this)) {
      fail();
      if (host_.after_unlink) host_.after_unlink(host_.owner);
    } else {
      cancel_requested_ = true;
    }
  }

  void finish() {
    // No cancellation can come in between: it is emitted on this executor too.
    if (slot_.is_connected()) slot_.clear();
    std::optional<R> result;
    {
      std::lock_guard lock(*host_.mutex);
      if (cancel_requested_ && result_) {
        if (host_.give_back) host_.give_back(host_.owner, std::move(*result_));
        result_.reset();
      }
      result.swap(result_);
    }
    // Freed before the handler runs, as asio does: the memory is at hand for the next
    // wait the resumed coroutine makes.
    Allocator allocator = allocator_of(handler_);
    Handler handler = std::move(handler_);
    std::shared_ptr<void> keep_alive = std::move(keep_alive_);
    this->~WaitOp();
    std::allocator_traits<Allocator>::deallocate(allocator, this, 1);
    if (result) {
      std::move(handler)(std::error_code{}, std::move(*result));
    } else {
      std::move(handler)(std::error_code(asio::error::operation_aborted), R{});
    }
  }

  Handler handler_;
  WaitHost<R> host_;
  std::shared_ptr<void> keep_alive_;  // the primitive's state, which host_ points into
  asio::cancellation_slot slot_;
  std::optional<R> result_;
  bool cancel_requested_ = false;  // guarded by the host's lock
};

// Starts a wait: under the host's lock, `try_now()` (returning std::optional<R>)
// either completes it at once or the waiter parks at the back of the host's list.
// `keep_alive` owns what the host points into.
template <class R, class Token, class TryNow>
auto async_wait(const WaitHost<R>& host, std::shared_ptr<void> keep_alive, TryNow try_now, std::size_t amount,
                Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, R)>(
      [](auto handler, const WaitHost<R>& wait_host, std::shared_ptr<void> owner, TryNow try_first,
         std::size_t wanted) {
        using Op = WaitOp<R, std::decay_t<decltype(handler)>>;
        Op* op = Op::create(std::move(handler), wait_host, std::move(owner));
        op->amount = wanted;
        op->install_cancellation();
        std::lock_guard lock(*wait_host.mutex);
        if (std::optional<R> ready = try_first(static_cast<Waiter<R>&>(*op))) {
          op->fulfil(std::move(*ready));
        } else {
          wait_host.list->push(op);
        }
      },
      token, host, std::move(keep_alive), std::move(try_now), amount);
}

}  // namespace kuvo_common::runtime::detail
