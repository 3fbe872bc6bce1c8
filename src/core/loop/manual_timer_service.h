#pragma once
// A TimerService for tests: time moves only through advance(), which fires the timers
// that come due in deadline order (earlier armed first on a tie), repeating ones as
// often as they fall due. Single-threaded, like the UI thread it stands in for.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "src/core/clock/client_clock.h"
#include "src/core/loop/timer_service.h"

namespace kuvo_client {

class ManualTimerService final : public TimerService {
 public:
  explicit ManualTimerService(ManualClock& clock) : clock_(clock) {}
  ~ManualTimerService() override;

  std::unique_ptr<Timer> make_timer() override;

  // Moves the clock forward by `step`, firing every timer due on the way at its time.
  void advance(std::chrono::milliseconds step);
  // Armed timers.
  std::size_t pending() const;

 private:
  class ManualTimer;
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::uint64_t order;
  };

  void arm(ManualTimer* timer, std::chrono::milliseconds after);
  void disarm(ManualTimer* timer);

  ManualClock& clock_;
  std::uint64_t next_order_ = 0;
  std::map<ManualTimer*, Entry> armed_;
};

}  // namespace kuvo_client
