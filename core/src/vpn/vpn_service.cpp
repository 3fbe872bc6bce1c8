/*
 * Answers questions about the shared worker state under its mutex, which the caller must not
 * already hold. Each answer is a snapshot that may be outdated once the lock is released.
 */
#include "core/src/vpn/vpn_service.h"

#include <stdexcept>

namespace kuvocore {

bool VpnService::order_waiting() {
  const std::lock_guard hold(mutex);
  return !state.queue.empty();
}

bool VpnService::stopping() {
  const std::lock_guard hold(mutex);
  return state.stopping;
}

bool VpnService::engine_running() {
  const std::lock_guard hold(mutex);
  return state.engine.has_value();
}

void VpnService::withdraw_problem() {
  // The exchange tests and clears in one step, so of two threads calling together only one emits.
  if (problem_shown.exchange(false)) events.emit_problem("", "");
}

OrderReply IdleTunnel::bring_up(VpnService&, const VpnOrder&) {
  throw std::logic_error("no tunnel driver to bring the tunnel up");
}

OrderReply IdleTunnel::reload(VpnService& vpn, const VpnOrder& order) { return bring_up(vpn, order); }

}  // namespace kuvocore
