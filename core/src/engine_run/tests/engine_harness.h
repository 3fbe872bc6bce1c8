#pragma once
// A test environment for engine runs: the fake engine installed as `kuvoengine` in a temporary
// directory, its record file, a plain document pointing at a free loopback port, a
// manual clock that a ticker moves on, and a VPN service that records its events. With
// serve_bring_ups() it also carries whole bring-ups and live reloads.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/clock/wait_clock.h"
#include "core/src/engine_run/engine_start.h"
#include "core/src/engine_run/run_environment.h"
#include "core/src/tests/fixtures.h"
#include "core/src/vpn/engine_process.h"
#include "core/src/vpn/vpn_service.h"
#include "tests/lib/temp_dir.h"

namespace kuvocore::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A share link the generator turns into a document the fake engine accepts.
inline constexpr std::string_view kBringUpLink =
    "vless://0c3c1c9e-8f2a-4e3a-9d57-5b1c2c3d4e5f@node.test:443?security=reality&pbk=k&sid=1";

// Moves a manual clock on by `step` every real millisecond while it lives, so that the
// service's long waits pass quickly and in order.
class ClockTicker {
 public:
  ClockTicker(ManualWaitClock& clock, WaitClock::Duration step);
  ~ClockTicker();
  ClockTicker(const ClockTicker&) = delete;
  ClockTicker& operator=(const ClockTicker&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The clock times at which something happened; shared with detached threads.
struct TimeLog {
  std::mutex lock;
  std::vector<WaitClock::TimePoint> times;

  std::vector<WaitClock::TimePoint> taken() {
    const std::lock_guard hold(lock);
    return times;
  }
};

// The resolver steps of bring-ups, reloads and runs as the harness saw them ("pre_resolve",
// "choose_pinned", "still_present 10.0.0.1", "find_upstream", "registration_check
// /bin/resolvectl", "dns_watcher 10.0.0.1"); the answers come from the fields below, so
// that no test asks the host's resolvers or starts the host's resolvectl.
struct ResolverSteps {
  std::mutex lock;
  std::vector<std::string> calls;
  std::string pinned;         // what choose_pinned_resolver gives
  bool still_present = true;  // what resolver_still_present gives
  std::string upstream;       // what find_upstream_resolver gives

  void note(std::string call) {
    const std::lock_guard hold(lock);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    const std::lock_guard hold(lock);
    return calls;
  }
};

class EngineHarness {
 public:
  // `behaviour` goes to the fake engine as KUVO_FAKE_ENGINE.
  explicit EngineHarness(std::string behaviour = "ok");
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  void set_behaviour(const std::string& behaviour);
  // Keeps the clock moving by `step` every real millisecond until the harness ends.
  void tick(WaitClock::Duration step);

  // Starts a run on the harness's document.
  StartOutcome start(RoutePlan plan = {}, std::string resolver = "");
  // The current run's stop flag; empty when none runs.
  RunStopFlag run_stop() const;
  // `program` with `args` as an engine the service holds, its status lines read as a
  // started engine's are; for engines the fake one cannot play.
  EngineProcess spawn_engine(const std::string& program, std::vector<std::string> args) const;

  // Readies the environment for bring_up_tunnel and reload_live: a data folder in the
  // directory, sealed documents the fake engine can open, a free counters port, and no
  // clean-up pending.
  void serve_bring_ups();
  OrderReply bring_up(std::string link = std::string(kBringUpLink));
  OrderReply reload(std::string link = std::string(kBringUpLink));
  static VpnOrder order(OrderKind kind, std::string link = std::string(kBringUpLink));
  // The counters secret the service holds for the run.
  std::string run_secret() const;
  // The client events, as JSON text.
  std::vector<std::string> states() const;

  // The fake engine's records of the given event ("start", "restore", "stdin", …).
  std::vector<nlohmann::json> records(std::string_view event) const;
  // Waits (real time, at most 10 s) until `done` holds.
  static bool eventually(const std::function<bool()>& done);

  kuvo_test::TempDir temp_dir{"kuvo-engine-run"};
  std::filesystem::path dir = temp_dir.path();
  std::string engine;  // dir/kuvoengine
  std::string config;  // dir/config.json
  std::string secret = "5ec2e7";
  std::uint16_t port = 0;
  std::shared_ptr<ManualWaitClock> clock = std::make_shared<ManualWaitClock>();
  std::shared_ptr<RunEnvironment> env;
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<VpnService> vpn;

  // Clock times of the calls of the connection reset.
  std::shared_ptr<TimeLog> resets = std::make_shared<TimeLog>();
  // Clock times of the calls of the policy-rule sweep (never the system's: its rules
  // are the host's).
  std::shared_ptr<TimeLog> sweeps = std::make_shared<TimeLog>();
  std::shared_ptr<ResolverSteps> resolver_steps = std::make_shared<ResolverSteps>();
  // The diagnostics and watchdog starts, never the real ones: those would probe the
  // node and the check address from the host's namespace. Each call as an object:
  // {"step":"run_diagnostics","attempt":N,"outbound":{…}} or
  // {"step":"start_watchdog","generation":N,"selected":B}.
  std::shared_ptr<RecordedEvents> watch_steps = std::make_shared<RecordedEvents>();

 private:
  std::optional<ClockTicker> ticker_;
};

// Whether `lines` holds `wanted` as a whole line.
bool contains(const std::vector<std::string>& lines, std::string_view wanted);

}  // namespace kuvocore::testing
