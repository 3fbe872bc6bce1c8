#pragma once
// The service-wide record that every thread shares. The service's threads, all detached (each holds a
// shared_ptr to what it shares):
//   main           the request loop (rpc/request_loop); starts the first threads; at end of input, teardown
//   request        one per request line; ends with its reply; counted in requests_in_flight
//   event writer   from main; writes events under output_lock; ends when every event sender is gone
//   memory trim    from main; every 60 s; ends when the teardown sets trim_woken
//   vpn worker     from submit_order (vpn/); runs the queued orders on VpnService; ends on an empty queue
//   engine readers from the run's start (engine_run/): status lines to the run, its log to ours; end
//                  with the engine's pipes
//   run threads    from the run's start: connection resets, the crash watch; end on run_stop or a newer run
//   run reapers    from the run's stop: wait up to 5 s for a stopped engine, sharing ReapingEngines
//   teardown       from shutdown or end of input: takes the tunnel down within 5 s, then exits the process
// Threads that read the record by reference are not detached: `background` joins them when
// the record ends (the application scan of prewarm_apps).
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/src/clock/wait_clock.h"
#include "core/src/events/event_channel.h"
#include "core/src/threads/joined_threads.h"
#include "core/src/vpn/vpn_service.h"

namespace kuvocore {

// An application as the scans list it.
struct AppEntry {
  std::string name;
  std::string exe_path;
  std::string icon;  // a data URL, empty when none
};

struct CoreState {
  CoreState(std::shared_ptr<VpnService> vpn, std::shared_ptr<WaitClock> clock)
      : vpn(std::move(vpn)), clock(std::move(clock)) {}

  const std::shared_ptr<VpnService> vpn;
  const std::shared_ptr<WaitClock> clock;

  // Every line on the output is written whole while `output_lock` is held.
  std::mutex output_lock;
  int output_fd = STDOUT_FILENO;
  // The event writer's backlog, which the end of the process waits for; none in tests
  // that write no events.
  std::optional<EventBacklog> event_backlog;

  std::mutex scan_lock;  // one installed-application scan at a time
  std::mutex apps_cache_lock;
  std::optional<std::vector<AppEntry>> apps_cache;
  std::mutex icon_cache_lock;
  std::optional<std::map<std::string, std::string>> icon_cache;  // executable path → icon

  // One geo update at a time: concurrent ones would share the temporary files of the
  // atomic writes.
  std::mutex geo_lock;

  std::mutex trim_lock;
  std::condition_variable trim_signal;
  bool trim_woken = false;  // under trim_lock

  // Requests read and not yet answered; the teardown lets them finish within its limit.
  std::mutex requests_lock;
  std::condition_variable requests_signal;
  int requests_in_flight = 0;  // under requests_lock

  std::once_flag teardown_guard;
  std::atomic<bool> stop{false};

  // How the process ends; tests put a recorder here.
  std::function<void(int status)> exit_process = [](int status) { ::_exit(status); };

  // Declared last, so that its threads are stopped and joined before any field they read
  // goes.
  JoinedThreads background;
};

}  // namespace kuvocore
