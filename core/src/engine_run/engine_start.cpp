/*
 * Takes a written config document to a running, published tunnel. The engine is spawned with two
 * detached reader threads, and its first report arrives through the line channel they feed. Until
 * that report is good the process belongs to a local variable that no other thread can see, so
 * each failure after the spawn has to stop it here. Success moves it into the worker state under
 * the mutex, and only then are the client told and the run's background threads started. The stop
 * flag and the generation number tie those threads to this one run.
 */
#include "core/src/engine_run/engine_start.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "core/src/engine_run/connection_reset.h"
#include "core/src/engine_run/engine_path.h"
#include "core/src/engine_run/engine_stop.h"
#include "core/src/engine_run/engine_streams.h"
#include "core/src/engine_run/engine_watch.h"
#include "core/src/log/service_log.h"
#include "core/src/process/engine_env.h"
#include "core/src/process/net_caps.h"
#include "core/src/vpn/vpn_service.h"
#include "kuvo-common/unicode.h"

namespace kuvocore {
namespace {

constexpr std::chrono::seconds kStartLimit{90};
constexpr std::string_view kSpawnKind = "spawn";
constexpr std::string_view kStartKind = "start";
constexpr std::string_view kNoPath = "не удалось определить путь к движку";
constexpr std::string_view kNotFound = "движок не найден: {}";
constexpr std::string_view kNotSpawned = "движок не запустился: {}";
constexpr std::string_view kNoReport = "движок завершился, не отчитавшись о результате";
constexpr std::string_view kUnreadable = "движок отдал неразборчивый отчёт ({}): {}";

TunnelFailure failure(std::string_view kind, std::string message) {
  return {std::string(kind), std::move(message)};
}

// Spawns the engine and its two reader threads.
std::expected<EngineProcess, TunnelFailure> spawn_engine(VpnService& vpn, const std::string& program,
                                                         const std::string& config_path) {
  auto child = spawn_with_net_caps({.program = program,
                                    .args = {config_path},
                                    .env = engine_environment(current_environment()),
                                    .stdin_mode = Stdio::Pipe,
                                    .stdout_mode = Stdio::Pipe,
                                    .stderr_mode = Stdio::Pipe});
  if (!child) {
    vpn.cleanup_pending = true;
    return std::unexpected(failure(kSpawnKind, fmt::format(fmt::runtime(kNotSpawned), child.error().text())));
  }
  auto [sender, receiver] = make_line_channel();
  // Both output pipes need a reader from the start, since an engine that writes to a full pipe
  // would block. They are moved out before the child itself is moved; the stdin pipe stays inside
  // the child, because closing it is how stop_engine asks the engine to end.
  std::thread(relay_engine_log, std::move(child->stderr_pipe)).detach();
  std::thread(read_engine_stdout, std::move(child->stdout_pipe), std::move(sender)).detach();
  return EngineProcess{.child = std::move(*child), .lines = std::move(receiver)};
}

// The threads that live beside a run, in the order they start.
void start_run_threads(VpnService& vpn, const std::shared_ptr<const RunEnvironment>& env,
                       const EngineStart& start, const RunStopFlag& flag, std::uint64_t generation) {
  // The detached threads can outlive this call and its caller, so they share ownership of the
  // service instead of holding a reference.
  auto shared = vpn.shared_from_this();
  std::thread(repeat_connection_reset, start.plan, flag, env).detach();
  std::thread(watch_engine, shared, env, generation).detach();
  // An unset PATH gives a null pointer, which a string_view must not be built from. The empty list
  // used instead finds nothing, and the registration check is then left out.
  const char* path_list = std::getenv("PATH");
  if (auto resolvectl = find_on_path("resolvectl", path_list ? path_list : ""))
    env->steps.start_registration_check(shared, flag, env, std::move(*resolvectl));
  // Without a pinned resolver there is nothing to compare the system's DNS servers with.
  if (!start.resolver.empty()) env->steps.start_dns_watcher(shared, flag, env, start.resolver);
  env->steps.start_watchdog(shared, env, flag, generation, start.plan.selected);
}

}  // namespace

std::optional<StartReport> wait_start_report(LineReceiver& lines, std::chrono::seconds limit,
                                             WaitClock& clock) {
  // One deadline covers all lines, so blank ones cannot stretch the wait: with a limit of 90 s, a
  // blank line at second 60 leaves 30 s for the report.
  const auto deadline = clock.now() + limit;
  while (clock.now() < deadline) {
    const auto line = lines.receive_until(clock, deadline);
    if (!line) return std::nullopt;
    const std::string_view trimmed = kuvo_common::trim_unicode_space(*line);
    if (trimmed.empty()) continue;
    auto report = parse_start_report(trimmed);
    if (!report) {
      log_vpn(fmt::format(fmt::runtime(kUnreadable), report.error(), trimmed));
      return std::nullopt;
    }
    return std::move(*report);
  }
  return std::nullopt;
}

StartOutcome start_engine(VpnService& vpn, const std::shared_ptr<const RunEnvironment>& env,
                          const EngineStart& start) {
  if (vpn.order_waiting()) return OrderSuperseded{};
  const auto program = env->engine_path();
  if (!program) return failure(kSpawnKind, std::string(kNoPath));
  struct stat info {};
  // Checked before the spawn so that a missing file gets its own message; this return also leaves
  // cleanup_pending as it was, which a failed spawn sets.
  if (::stat(program->c_str(), &info) != 0)
    return failure(kSpawnKind, fmt::format(fmt::runtime(kNotFound), *program));

  auto engine = spawn_engine(vpn, *program, start.config_path);
  if (!engine) return std::move(engine.error());

  // Unlocked: the engine may take its whole 90 s.
  const auto report = wait_start_report(engine->lines, kStartLimit, *env->clock);
  // A missing report stands for the limit, for ended output and for an unreadable line. The
  // process may still be alive in each case, so it is stopped before the failure is returned.
  if (!report || !report->ok) {
    stop_engine_and_restore(*engine, env);
    if (!report) return failure(kStartKind, std::string(kNoReport));
    // The engine's own kind is passed on when it gives one, because the retry decision depends on
    // it: "auth" is final there, while the fallback "start" is not.
    return failure(report->kind.empty() ? kStartKind : std::string_view(report->kind), report->error);
  }
  // The service began its own stop meanwhile: this run must not outlive it.
  if (vpn.stopping()) {
    stop_engine_and_restore(*engine, env);
    return OrderSuperseded{};
  }

  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The value before the addition is this run's number: with the counter at 4 this run is 4 and
  // the next one 5. A watcher that finds another number in the state knows its run was replaced.
  const std::uint64_t generation = vpn.run_start_counter.fetch_add(1);
  std::optional<EngineProcess> previous;  // ended after unlocking: that may wait for a kill
  {
    // The fields change together under one lock, so watch_engine cannot pair the new generation
    // with the old engine.
    const std::lock_guard hold(vpn.mutex);
    WorkerState& state = vpn.state;
    previous = std::exchange(state.engine, std::move(*engine));
    state.control = ControlClient{.secret = start.secret, .port = start.port};
    state.run_stop = flag;
    state.run_generation = generation;
    state.secret = start.secret;
    state.port = start.port;
    state.pinned_resolver = start.resolver;
  }
  env->steps.reset_ruled_connections(start.plan);
  vpn.events.emit_state(TunnelState::Connected, std::string(kTunnelUp));
  log_vpn(kTunnelUp);
  // Started only after the state is filled; a watcher that looked earlier could find another
  // generation there and quit, leaving the run unwatched.
  start_run_threads(vpn, env, start, flag, generation);
  return EngineStarted{};
}

}  // namespace kuvocore
