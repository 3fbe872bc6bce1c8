/*
 * Runs starts, reloads and stops against a fake engine, on a manual clock that a ticker thread can
 * move. The constructor links the fake engine into the harness's folder, writes its config and
 * replaces the run's steps with recorders, so a test sees which steps ran without their real
 * effects. Environment variables carry the behaviour and the record file's path to the fake
 * engine, and `records` reads that file back. A test of whole bring-ups calls `serve_bring_ups`
 * first, and `tick` when the waits have to pass. The destructor stops whatever run is left.
 */
#include "core/src/engine_run/tests/engine_harness.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "core/src/engine_run/bring_up.h"
#include "core/src/engine_run/engine_stop.h"
#include "core/src/engine_run/engine_streams.h"
#include "core/src/engine_run/reload_live.h"
#include "core/src/process/process_kit.h"
#include "tests/lib/free_port.h"

namespace kuvocore::testing {

// Moves the clock by `step` about once per real millisecond. With a step of 20 ms, twenty clock
// seconds take 1000 rounds, so at least one real second. The clock is held by reference and must
// outlive the ticker.
ClockTicker::ClockTicker(ManualWaitClock& clock, WaitClock::Duration step)
    : thread_([this, &clock, step] {
        while (!stop_.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          clock.advance(step);
        }
      }) {}

// The flag has to be set before the join, or the thread would loop on and the join would not
// return. The clock may move once more before the thread sees the flag, but not after the
// destructor is done.
ClockTicker::~ClockTicker() {
  stop_ = true;
  thread_.join();
}

bool contains(const std::vector<std::string>& lines, std::string_view wanted) {
  return std::ranges::find(lines, wanted) != lines.end();
}

EngineHarness::EngineHarness(std::string behaviour) {
  engine = (dir / "kuvoengine").string();
  std::filesystem::create_symlink(KUVO_FAKE_ENGINE, engine);
  config = (dir / "config.json").string();
  port = kuvo_test::free_loopback_port();
  // The port and secret written here are the ones `start` passes along, so the engine's config and
  // the run agree. The stream is a temporary: it is closed, and the file complete, at the end of
  // the statement.
  std::ofstream(config) << nlohmann::json{{"experimental",
                                           {{"stats_api",
                                             {{"external_controller", "127.0.0.1:" + std::to_string(port)},
                                              {"secret", secret}}}}}}
                               .dump();
  ::setenv("KUVO_FAKE_RECORD", (dir / "record.jsonl").c_str(), 1);
  ::unsetenv("KUVO_FAKE_FIRST_LINE");
  set_behaviour(behaviour);

  env = std::make_shared<RunEnvironment>();
  env->clock = clock;
  env->engine_path = [path = engine] { return std::optional<std::string>(path); };
  // The recorders capture the logs and the clock, not `this`. Times are taken from the manual
  // clock, so they can be compared with other moments on it.
  env->steps.reset_ruled_connections = [resets = resets, clock = clock](const RoutePlan&) {
    const std::lock_guard hold(resets->lock);
    resets->times.push_back(clock->now());
  };
  env->steps.sweep_orphan_rules = [sweeps = sweeps, clock = clock] {
    const std::lock_guard hold(sweeps->lock);
    sweeps->times.push_back(clock->now());
  };
  auto& steps = env->steps;
  steps.pre_resolve_link = [log = resolver_steps](nlohmann::json&) { log->note("pre_resolve"); };
  // The answer is read when the step is called, so a test can change it after the harness is
  // built. The two resolver steps below work the same way.
  steps.choose_pinned_resolver = [log = resolver_steps] {
    log->note("choose_pinned");
    const std::lock_guard hold(log->lock);
    return log->pinned;
  };
  steps.resolver_still_present = [log = resolver_steps](std::string_view resolver) {
    log->note("still_present " + std::string(resolver));
    const std::lock_guard hold(log->lock);
    return log->still_present;
  };
  steps.find_upstream_resolver = [log = resolver_steps] {
    log->note("find_upstream");
    const std::lock_guard hold(log->lock);
    return log->upstream;
  };
  // This step and the DNS watcher only note their argument; no watching thread is started.
  steps.start_registration_check =
      [log = resolver_steps](std::shared_ptr<VpnService>, RunStopFlag, std::shared_ptr<const RunEnvironment>,
                             std::string resolvectl) { log->note("registration_check " + resolvectl); };
  steps.start_dns_watcher =
      [log = resolver_steps](std::shared_ptr<VpnService>, RunStopFlag, std::shared_ptr<const RunEnvironment>,
                             std::string resolver) { log->note("dns_watcher " + resolver); };
  // Diagnostics and watchdog write to one list, so a test can check their order as well as their
  // arguments.
  env->steps.run_diagnostics = [steps = watch_steps](std::shared_ptr<VpnService>, std::uint64_t attempt,
                                                     nlohmann::json outbound) {
    const std::lock_guard hold(steps->lock);
    steps->events.push_back(
        {{"step", "run_diagnostics"}, {"attempt", attempt}, {"outbound", std::move(outbound)}});
  };
  env->steps.start_watchdog = [steps = watch_steps](std::shared_ptr<VpnService>,
                                                    std::shared_ptr<const RunEnvironment>, RunStopFlag,
                                                    std::uint64_t generation, bool selected) {
    const std::lock_guard hold(steps->lock);
    steps->events.push_back({{"step", "start_watchdog"}, {"generation", generation}, {"selected", selected}});
  };
  // The idle driver is enough, because the harness calls the start, reload and stop functions
  // directly.
  vpn = make_vpn(std::make_unique<IdleTunnel>(), events);
}

EngineHarness::~EngineHarness() {
  // Whatever still runs ends here; a ticker lets the stop's waits pass.
  ticker_.reset();
  {
    // The step is fixed here, so the stop depends neither on the step a test chose nor on its
    // having called `tick`.
    ClockTicker ticker(*clock, std::chrono::milliseconds(50));
    stop_run(*vpn, env);
  }
}

// A second call first ends and joins the earlier ticker, so two of them do not move the clock at
// once.
void EngineHarness::tick(WaitClock::Duration step) { ticker_.emplace(*clock, step); }

// The variable belongs to the whole process: of two harnesses alive together, the last one to set
// it decides for both.
void EngineHarness::set_behaviour(const std::string& behaviour) {
  ::setenv("KUVO_FAKE_ENGINE", behaviour.c_str(), 1);
}

// Starts the engine on the config written by the constructor, without going through an order.
StartOutcome EngineHarness::start(RoutePlan plan, std::string resolver) {
  return start_engine(*vpn, env,
                      EngineStart{.config_path = config,
                                  .secret = secret,
                                  .port = port,
                                  .plan = std::move(plan),
                                  .resolver = std::move(resolver)});
}

// Copied under the service's mutex, which guards its state.
RunStopFlag EngineHarness::run_stop() const {
  const std::lock_guard hold(vpn->mutex);
  return vpn->state.run_stop;
}

// Spawns a program without registering it as the service's run, so the destructor's stop does not
// know of it. Throws when the program cannot be spawned.
EngineProcess EngineHarness::spawn_engine(const std::string& program, std::vector<std::string> args) const {
  auto child = spawn({.program = program,
                      .args = std::move(args),
                      .env = {"PATH=/usr/bin:/bin"},
                      .stdin_mode = Stdio::Pipe,
                      .stdout_mode = Stdio::Pipe,
                      .stderr_mode = Stdio::Null});
  if (!child) throw std::runtime_error("cannot spawn " + program);
  auto [sender, receiver] = make_line_channel();
  // The detached reader owns the pipe and the sending end, so it borrows nothing from this
  // function. The pipe must be moved out before the child itself is moved into the result.
  std::thread(read_engine_stdout, std::move(child->stdout_pipe), std::move(sender)).detach();
  return EngineProcess{.child = std::move(*child), .lines = std::move(receiver)};
}

// Needed before `bring_up`: the constructor leaves the data folder and the port chooser empty, and
// calling an empty std::function throws. The random source stays empty, which stands for the
// system's.
void EngineHarness::serve_bring_ups() {
  ::setenv("KUVO_FAKE_SETTINGS", KUVO_SETTINGS_JSON, 1);
  env->data_dir = dir / "data";
  // Tests side by side on the host must not all take the fixed port.
  env->choose_control_port = kuvo_test::free_loopback_port;
  vpn->cleanup_pending = false;
}

// Runs on the calling thread, so a wait on the manual clock passes only while a ticker or another
// thread moves it.
OrderReply EngineHarness::bring_up(std::string link) {
  return bring_up_tunnel(*vpn, env, order(OrderKind::Connect, std::move(link)));
}

OrderReply EngineHarness::reload(std::string link) {
  return reload_live(*vpn, env, order(OrderKind::Reload, std::move(link)));
}

// Orders differ only in kind and link; the plan is the same single domain each time.
VpnOrder EngineHarness::order(OrderKind kind, std::string link) {
  VpnOrder order;
  order.kind = kind;
  order.link = std::move(link);
  order.plan.domains = {"example.com"};
  return order;
}

// The secret in the service's state, not the harness's own `secret`: a bring-up makes a new one.
std::string EngineHarness::run_secret() const {
  const std::lock_guard hold(vpn->mutex);
  return vpn->state.secret;
}

std::vector<std::string> EngineHarness::states() const {
  std::vector<std::string> states;
  for (const auto& event : events->taken()) states.push_back(event.dump());
  return states;
}

// Reads the file anew on each call and gives the matching records in the order written; a missing
// file gives none.
std::vector<nlohmann::json> EngineHarness::records(std::string_view event) const {
  std::vector<nlohmann::json> found;
  std::ifstream in(dir / "record.jsonl");
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that is not valid JSON, such as one still being written, becomes
    // a discarded value and fails the object check.
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.value("event", "") == event) found.push_back(std::move(record));
  }
  return found;
}

// Without the qualifier the name would find this member, which would call itself without end.
bool EngineHarness::eventually(const std::function<bool()>& done) { return testing::eventually(done); }

}  // namespace kuvocore::testing
