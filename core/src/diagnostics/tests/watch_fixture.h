#pragma once
// A tunnel watcher under test: a VPN service that records its events, a manual clock
// that the test moves on in whole seconds, and scripted looks through the tunnel that
// note the clock time of every call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/src/clock/wait_clock.h"
#include "core/src/diagnostics/tunnel_watchdog.h"
#include "core/src/tests/fixtures.h"

namespace kuvocore::diagnostics::testing {

using kuvocore::testing::RecordedEvents;
using std::chrono::seconds;

// The answers of one look, by call number (from 1), and the clock second of each call.
template <typename Answer>
class ScriptedLook {
 public:
  explicit ScriptedLook(std::function<Answer(int call)> script) : script_(std::move(script)) {}

  Answer operator()(const WaitClock& clock) {
    const std::lock_guard hold(lock_);
    times_.push_back(std::chrono::duration_cast<seconds>(clock.now().time_since_epoch()).count());
    return script_(static_cast<int>(times_.size()));
  }
  std::vector<std::int64_t> times() {
    const std::lock_guard hold(lock_);
    return times_;
  }

 private:
  std::function<Answer(int)> script_;
  std::mutex lock_;
  std::vector<std::int64_t> times_;
};

class WatchFixture {
 public:
  // Totals and check results by call number.
  WatchFixture(std::function<std::optional<std::uint64_t>(int)> totals, std::function<bool(int)> check);
  ~WatchFixture();

  // Starts the watchdog (or the first-traffic watcher) with the next counter value, as
  // start_watchdog does, and waits until it sleeps for the first time.
  void start_watchdog();
  void start_first_traffic();
  // Moves the clock on a second at a time, each once the watcher waits again, until it
  // ended or `span` has passed.
  void run_for(seconds span);
  bool ended() const { return ended_.load(); }

  std::vector<nlohmann::json> events() { return recorded->taken(); }
  // The seconds between the checks, from the totals' calls (the first is the baseline).
  std::vector<std::int64_t> check_gaps();

  std::shared_ptr<ManualWaitClock> clock = std::make_shared<ManualWaitClock>();
  std::shared_ptr<RecordedEvents> recorded = std::make_shared<RecordedEvents>();
  std::shared_ptr<VpnService> vpn;
  RunStopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ScriptedLook<std::optional<std::uint64_t>>> totals;
  std::shared_ptr<ScriptedLook<bool>> checks;
  std::uint64_t generation = 1;

 private:
  TunnelWatch watch();
  void launch(std::function<void()> body);

  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace kuvocore::diagnostics::testing
