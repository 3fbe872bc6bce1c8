#pragma once
// Poll-style byte stream operations, as the HTTP/2 stream halves and the padding layer
// over them speak: an answer now, or "not ready" with a waker kept to call when it
// is worth polling again. The flow task turns them into awaits.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "kuvo-common/io_error.h"

namespace kuvo_transport {

// What a poll that is not ready keeps, to call when it is worth polling again. A handle
// on a shared target: a copy costs a reference count, not an allocation, so a stream can
// make its waker once and hand it to every poll; the target lives as long as any copy,
// even when it is called after the operation that registered it has ended.
class Waker {
 public:
  class Target {
   public:
    virtual ~Target() = default;
    virtual void wake() = 0;
  };

  Waker() = default;
  Waker(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): as a function's empty state
  explicit Waker(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  // Any callable, for wakers made once (tests, one-off waits).
  template <class F>
  requires(std::invocable<F&> && !std::same_as<std::remove_cvref_t<F>, Waker> &&
           !std::same_as<std::remove_cvref_t<F>, std::nullptr_t>)
      Waker(F f)  // NOLINT(google-explicit-constructor)
      : target_(std::make_shared<Callable<F>>(std::move(f))) {}

  void operator()() const { target_->wake(); }
  explicit operator bool() const { return target_ != nullptr; }

 private:
  template <class F>
  struct Callable final : Target {
    explicit Callable(F f) : f(std::move(f)) {}
    void wake() override { f(); }
    F f;
  };
  std::shared_ptr<Target> target_;
};

// nullopt = not ready (the waker is registered).
template <class T>
using Poll = std::optional<std::expected<T, kuvo_common::IoError>>;

class PollRead {
 public:
  virtual ~PollRead() = default;
  // Bytes placed at the start of `buffer`; 0 with a non-empty buffer = end of stream.
  virtual Poll<std::size_t> poll_read(std::span<std::uint8_t> buffer, const Waker& waker) = 0;
};

class PollWrite {
 public:
  virtual ~PollWrite() = default;
  // How many bytes of `bytes` were taken; 0 only for an empty input.
  virtual Poll<std::size_t> poll_write(std::span<const std::uint8_t> bytes, const Waker& waker) = 0;
  virtual Poll<void> poll_shutdown(const Waker& waker) = 0;
};

}  // namespace kuvo_transport
