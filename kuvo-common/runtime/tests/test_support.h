#pragma once
// Helpers for the runtime kit's tests: a single-threaded context that the test steps by
// hand (deterministic interleavings), and a bounded wait for cross-thread conditions.
#include <gtest/gtest.h>

#include <asio/strand.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "tests/lib/stepper.h"

namespace kuvo_common::runtime::testing {

// Spins (yielding) until pred() holds; false after `limit`. Only for conditions another
// thread makes true promptly; never a substitute for a manual clock.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// One io_context run only by the test thread.
using kuvo_test::Stepper;

template <class T>
bool is_ready(const std::future<T>& f) {
  return Stepper::ready(f);
}

}  // namespace kuvo_common::runtime::testing
