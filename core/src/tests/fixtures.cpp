/*
 * Builds the service objects that tests share, each on top of the one before: recording_events
 * fills a record, make_vpn puts those callbacks into a VpnService, and make_core wraps such a
 * service in a CoreState with a manual clock.
 */
#include "core/src/tests/fixtures.h"

#include "core/src/rpc/events.h"

namespace kuvocore::testing {

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kTestLimit;
  while (!done()) {
    // The condition is checked before the time, so one that already holds succeeds at once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

VpnEvents recording_events(const std::shared_ptr<RecordedEvents>& record) {
  // Each callback holds its own copy of the shared pointer, so the record outlives a test that
  // drops it.
  auto keep = [record](nlohmann::json event) {
    const std::lock_guard hold(record->lock);
    record->events.push_back(std::move(event));
  };
  return {
      .emit_state = [keep](TunnelState state, std::string msg) { keep(state_event(state, msg)); },
      .emit_need_restart = [keep] { keep(need_restart_event()); },
      .emit_problem = [keep](std::string key, std::string who) { keep(problem_event(key, who)); },
  };
}

std::shared_ptr<VpnService> make_vpn(std::unique_ptr<TunnelDriver> tunnel,
                                     const std::shared_ptr<RecordedEvents>& record) {
  return std::make_shared<VpnService>(recording_events(record), std::move(tunnel));
}

std::shared_ptr<CoreState> make_core(int output_fd) {
  auto core = std::make_shared<CoreState>(
      make_vpn(std::make_unique<IdleTunnel>(), std::make_shared<RecordedEvents>()),
      std::make_shared<ManualWaitClock>());
  core->output_fd = output_fd;
  // Lets teardown() return to the test.
  core->exit_process = [](int) {};
  return core;
}

}  // namespace kuvocore::testing
