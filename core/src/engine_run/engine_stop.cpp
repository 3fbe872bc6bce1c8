/*
 * Ends an engine in stages: a closed stdin asks it to stop, a polling loop waits for its exit or
 * its "stopped" line, and a kill follows at the limit. After a "stopped" line a detached thread
 * waits for the exit, so the caller can go on at once. Only a kill in stop_engine leads to a
 * restore of the system's names.
 */
#include "core/src/engine_run/engine_stop.h"

#include <thread>

#include "core/src/engine_run/clock_poller.h"
#include "core/src/engine_run/engine_restore.h"
#include "core/src/engine_run/start_report.h"
#include "core/src/log/service_log.h"
#include "core/src/vpn/vpn_service.h"
#include "kuvo-common/unicode.h"

namespace kuvocore {
namespace {

using std::chrono::milliseconds;

constexpr std::chrono::seconds kStopLimit{5};
constexpr milliseconds kStopStep{25};
constexpr std::chrono::seconds kReapLimit{5};
constexpr milliseconds kReapStep{50};
constexpr std::string_view kKilling = "движок не завершился за отведённое время — убиваем";
constexpr std::string_view kStopped = "stopped";

// The parser of start reports reads this line too; a line it cannot parse counts as not stopped.
bool is_stopped_line(std::string_view line) {
  const auto report = parse_start_report(kuvo_common::trim_unicode_space(line));
  return report && report->kind == kStopped;
}

}  // namespace

bool stop_engine(EngineProcess& engine, const std::shared_ptr<const RunEnvironment>& env) {
  WaitClock& clock = *env->clock;
  if (!engine.child) return false;
  Child& child = *engine.child;
  child.stdin_pipe.reset();  // the engine's stop request
  const auto deadline = clock.now() + kStopLimit;
  for (;;) {
    const auto state = child.try_wait();
    if (!state || state->has_value()) return false;
    // One line at most is taken in each pass, so a "stopped" line queued behind three others is
    // seen on the fourth pass, about 75 ms later.
    if (const auto line = engine.lines.try_receive(); line && is_stopped_line(*line)) {
      // It has undone its routes and DNS; only its exit is left, which nobody waits for.
      // Until then it is ours: listed so that the orphan clean-up passes it by.
      env->reaping->add(child.pid());
      std::thread(reap_engine, std::move(child), env->clock, env->reaping).detach();
      // The optional still holds the moved-from child; clearing it makes another stop_engine on
      // this record return at once.
      engine.child.reset();
      return false;
    }
    const auto now = clock.now();
    if (now < deadline) {
      sleep_until(clock, now + kStopStep);
      continue;
    }
    log_vpn(kKilling);
    kill_and_wait(child);
    return true;
  }
}

void stop_engine_and_restore(EngineProcess& engine, const std::shared_ptr<const RunEnvironment>& env) {
  if (stop_engine(engine, env)) restore_names(*env);
}

void reap_engine(Child child, std::shared_ptr<WaitClock> clock, std::shared_ptr<ReapingEngines> reaping) {
  ClockPoller poller(std::move(clock));
  if (!wait_for_exit(child, poller, kReapLimit, kReapStep)) kill_and_wait(child);
  reaping->remove(child.pid());
}

void stop_run(VpnService& vpn, const std::shared_ptr<const RunEnvironment>& env) {
  std::optional<EngineProcess> engine;
  RunStopFlag flag;
  {
    // The run is taken out under the lock but stopped after it, since the stop may last 5 s and a
    // restore up to 30 s more. With both the engine and the flag gone, watch_engine sees the run
    // as gone and does not report this stop as a crash.
    const std::lock_guard hold(vpn.mutex);
    vpn.state.control.reset();
    engine = std::exchange(vpn.state.engine, std::nullopt);
    flag = std::exchange(vpn.state.run_stop, nullptr);
  }
  if (flag) *flag = true;
  if (engine) stop_engine_and_restore(*engine, env);
}

}  // namespace kuvocore
