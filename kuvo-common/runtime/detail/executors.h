#pragma once
// The kit's strands and its hand-offs to them, kept off asio's polymorphic executor
// where the concrete type is known. Going through any_io_executor, every post or
// dispatch builds (and allocates) a new wrapper for each property it asks for, and a
// strand over a wrapper copies the inner wrapper on each of its own posts: on the
// runtime's hottest path (each wake-up of each task) that was most of the cost.
//
// Tasks run on a strand over the io_context's executor; a select's branches on a
// strand nested in that one (so that they never run beside the task that waits).
#include <asio/any_io_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace kuvo_common::runtime::detail {

using ContextExecutor = asio::io_context::executor_type;
using TaskStrand = asio::strand<ContextExecutor>;
using NestedStrand = asio::strand<TaskStrand>;

// The target of `ex` if it is exactly a T. (target<T>() alone does not check the type
// in asio 1.22.)
template <class T>
const T* target_as(const asio::any_io_executor& ex) {
  return ex.target_type() == typeid(T) ? ex.target<T>() : nullptr;
}

// A new strand running on `executor`, over its concrete type when it is a known one.
inline asio::any_io_executor make_strand_on(const asio::any_io_executor& executor) {
  if (const auto* context = target_as<ContextExecutor>(executor)) return asio::make_strand(*context);
  if (const auto* strand = target_as<TaskStrand>(executor)) return asio::make_strand(*strand);
  return asio::make_strand(executor);
}

// asio::post(ex, fn) / asio::dispatch(ex, fn), straight to the concrete executor when
// `ex` wraps one of the kit's own.
template <bool kDispatch, class Executor, class Fn>
void hand_to(const Executor& ex, Fn&& fn) {
  auto go = [&fn](const auto& target) {
    if constexpr (kDispatch) {
      asio::dispatch(target, std::forward<Fn>(fn));
    } else {
      asio::post(target, std::forward<Fn>(fn));
    }
  };
  if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
    if (const auto* strand = target_as<TaskStrand>(ex)) return go(*strand);
    if (const auto* nested = target_as<NestedStrand>(ex)) return go(*nested);
    if (const auto* context = target_as<ContextExecutor>(ex)) return go(*context);
  }
  go(ex);
}

template <class Executor, class Fn>
void post_to(const Executor& ex, Fn&& fn) {
  hand_to<false>(ex, std::forward<Fn>(fn));
}

template <class Executor, class Fn>
void dispatch_to(const Executor& ex, Fn&& fn) {
  hand_to<true>(ex, std::forward<Fn>(fn));
}

}  // namespace kuvo_common::runtime::detail
