#pragma once
// The controller's fields of the connection that the older fields of AppController do
// not hold: the switch in progress, key refreshes, the delayed rebuild, the traffic
// baseline and the restriction last announced. UI thread only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/core/loop/timer_service.h"

namespace kuvo_client {

struct ConnectionData {
  explicit ConnectionData(TimerService& timers)
      : key_retry_timer(timers.make_timer()),
        reapply_timer(timers.make_timer()),
        switch_timer(timers.make_timer()),
        key_refresh_timer(timers.make_timer()) {}

  // A nested press of the connect control is ignored.
  bool toggle_guard = false;
  // Shown once a run: the service found a foreign system proxy on loopback.
  bool foreign_proxy_warned = false;
  std::optional<std::chrono::steady_clock::time_point> switch_start;
  std::optional<std::chrono::steady_clock::time_point> last_key_refresh;

  // The service's totals at the previous poll and the bytes not yet reported.
  std::int64_t last_up = 0;
  std::int64_t last_down = 0;
  std::int64_t unreported = 0;
  std::string last_restriction;

  std::unique_ptr<Timer> key_retry_timer;
  std::unique_ptr<Timer> reapply_timer;
  std::unique_ptr<Timer> switch_timer;
  std::unique_ptr<Timer> key_refresh_timer;
};

}  // namespace kuvo_client
