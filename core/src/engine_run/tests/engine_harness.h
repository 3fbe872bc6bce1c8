#pragma once
// A test site for engine runs: the fake engine installed as `kuvoengine` in a temporary
// directory, its record file, a plain document pointing at a free loopback port, a
// manual clock that a ticker moves on, and a VPN service that records its events.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/clock/wait_clock.h"
#include "core/src/engine_run/engine_site.h"
#include "core/src/engine_run/engine_start.h"
#include "core/src/tests/fixtures.h"
#include "core/src/vpn/vpn_service.h"

namespace kuvocore::testing {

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

class EngineHarness {
 public:
  // `behaviour` goes to the fake engine as KUVO_FAKE_ENGINE.
  explicit EngineHarness(std::string behaviour = "ok");
  ~EngineHarness();

  void set_behaviour(const std::string& behaviour);

  // Starts a run on the harness's document.
  StartOutcome start(RoutePlan plan = {});

  // The fake engine's records of the given event ("start", "restore", "stdin", …).
  std::vector<nlohmann::json> records(std::string_view event) const;
  // Waits (real time, at most 10 s) until `done` holds.
  static bool eventually(const std::function<bool()>& done);

  std::filesystem::path dir;
  std::string engine;  // dir/kuvoengine
  std::string config;  // dir/config.json
  std::string secret = "5ec2e7";
  std::uint16_t port = 0;
  std::shared_ptr<ManualWaitClock> clock = std::make_shared<ManualWaitClock>();
  std::shared_ptr<EngineSite> site;
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<VpnService> vpn;

  // Clock times of the calls of the connection reset.
  std::shared_ptr<TimeLog> resets = std::make_shared<TimeLog>();
};

// Whether `lines` holds `wanted` as a whole line.
bool contains(const std::vector<std::string>& lines, std::string_view wanted);

// A loopback port nobody listens on right now.
std::uint16_t free_port();

}  // namespace kuvocore::testing
