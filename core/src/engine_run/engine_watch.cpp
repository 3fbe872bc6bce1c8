/*
 * Polls one run and turns an engine exit that nobody asked for into a disconnect. Each look holds
 * the worker mutex briefly and takes an ended run out of the state under that same lock, so
 * stop_run cannot pick up the same engine. The slow restore and the client's event come after the
 * lock is released.
 */
#include "core/src/engine_run/engine_watch.h"

#include "core/src/engine_run/clock_poller.h"
#include "core/src/engine_run/engine_restore.h"
#include "core/src/log/service_log.h"
#include "core/src/vpn/vpn_service.h"

namespace kuvocore {
namespace {

constexpr std::chrono::milliseconds kWatchStep{250};
constexpr std::string_view kNamesBack = "имена системы возвращены после падения движка";
constexpr std::string_view kCutByEngine =
    "🛑 Активное соединение с VPN разорвано со стороны движка.";

enum class Look : std::uint8_t { Running, Ended, Gone };

// One look at the run under the worker mutex; an ended run is taken out of the state.
Look look_at_run(VpnService& vpn, std::uint64_t generation, std::optional<EngineProcess>& ended) {
  const std::lock_guard hold(vpn.mutex);
  WorkerState& state = vpn.state;
  // Tested first, because the engine in the state may by now belong to a newer run, which this
  // thread must not end.
  if (state.run_generation != generation) return Look::Gone;
  // The stop flag tells the two cases of an absent engine apart: stop_run clears both, so a flag
  // still present means the run goes on.
  if (!state.engine) {
    // A live reload holds the process for a while; the run goes on meanwhile.
    return state.run_stop ? Look::Running : Look::Gone;
  }
  if (state.engine->child) {
    const auto exit = state.engine->child->try_wait();
    // A status query that fails is treated as an end, as is a record without a child.
    if (exit && !exit->has_value()) return Look::Running;
  }
  ended = std::exchange(state.engine, std::nullopt);
  state.control.reset();
  if (auto flag = std::exchange(state.run_stop, nullptr)) *flag = true;
  return Look::Ended;
}

}  // namespace

void watch_engine(std::shared_ptr<VpnService> vpn, std::shared_ptr<const RunEnvironment> env,
                  std::uint64_t generation) {
  WaitClock& clock = *env->clock;
  std::optional<EngineProcess> ended;
  for (;;) {
    sleep_until(clock, clock.now() + kWatchStep);
    const Look look = look_at_run(*vpn, generation, ended);
    if (look == Look::Gone) return;
    if (look == Look::Ended) break;
  }
  vpn->cleanup_pending = true;
  ended.reset();
  if (restore_names(*env) == RestoreOutcome::Ran) log_vpn(kNamesBack);
  log_vpn(kCutByEngine);
  // Sent last, so the client hears of the disconnect once the restore attempt is over, which can
  // take up to 30 s.
  vpn->events.emit_state(TunnelState::Disconnected, "");
}

}  // namespace kuvocore
