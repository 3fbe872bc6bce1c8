/*
 * Runs one watcher body on its own thread against a manual clock, so that the test decides when
 * time passes. The test thread moves the clock on by a second, then waits in real time until the
 * watcher begins another wait or ends. This handshake keeps the two threads in step and makes the
 * recorded call times exact. A start method has to come before run_for, and the destructor ends a
 * watcher that still runs.
 */
#include "core/src/diagnostics/tests/watch_fixture.h"

#include <gtest/gtest.h>

namespace kuvocore::diagnostics::testing {

using kuvocore::testing::eventually;
using kuvocore::testing::make_vpn;

WatchFixture::WatchFixture(std::function<std::optional<std::uint64_t>(int)> totals_script,
                           std::function<bool(int)> check_script)
    : vpn(make_vpn(std::make_unique<IdleTunnel>(), recorded)),
      totals(std::make_shared<ScriptedLook<std::optional<std::uint64_t>>>(std::move(totals_script))),
      checks(std::make_shared<ScriptedLook<bool>>(std::move(check_script))) {
  // The generation must equal the one given to the watchdog, or it would take its run for
  // replaced.
  const std::lock_guard hold(vpn->mutex);
  vpn->state.run_generation = generation;
}

WatchFixture::~WatchFixture() {
  if (!thread_.joinable()) return;
  *stop = true;
  // The watcher looks at the flag between steps of its sleep, which the clock ends.
  for (int step = 0; step < 1000 && !ended_.load(); ++step) {
    clock->advance(seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (ended_.load()) {
    thread_.join();
  } else {
    ADD_FAILURE() << "the watcher did not end on the stop flag";
    thread_.detach();
  }
}

TunnelWatch WatchFixture::watch() {
  return {.vpn = vpn,
          .clock = clock,
          .checks = {.download_total = [totals = totals, clock = clock] { return (*totals)(*clock); },
                     .https_reachable = [checks = checks, clock = clock] { return (*checks)(*clock); }},
          .stop = stop,
          .counter = ++vpn->watchdog_counter};
}

void WatchFixture::launch(std::function<void()> body) {
  thread_ = std::thread([this, body = std::move(body)] {
    body();
    ended_ = true;
  });
  // If the clock moved before the first wait began, that wait would count from a later second and
  // shift the expected times.
  EXPECT_TRUE(eventually([&] { return clock->waits_begun() > 0 || ended_.load(); }));
}

void WatchFixture::start_watchdog() {
  launch([watch = watch(), generation = generation] { tunnel_watchdog(watch, generation); });
}

void WatchFixture::start_first_traffic() {
  launch([watch = watch()] { watch_first_traffic(watch); });
}

void WatchFixture::run_for(seconds span) {
  for (seconds passed{0}; passed < span && !ended_.load(); passed += seconds(1)) {
    // Read before the advance: read after it, the count could already include the new wait, and
    // the loop would look for one more that never comes.
    const int begun = clock->waits_begun();
    clock->advance(seconds(1));
    if (!eventually([&] { return clock->waits_begun() > begun || ended_.load(); })) {
      ADD_FAILURE() << "the watcher neither waits again nor ends";
      return;
    }
  }
}

std::vector<std::int64_t> WatchFixture::check_gaps() {
  const auto times = totals->times();
  std::vector<std::int64_t> gaps;
  // The baseline and the first check fall in the same second, so their gap is skipped: times 3, 3,
  // 18, 48 give 15, 30.
  for (std::size_t i = 2; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  return gaps;
}

}  // namespace kuvocore::diagnostics::testing
