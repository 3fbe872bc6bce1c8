#pragma once
// TimerService over QTimer: timers belong to the thread that makes them (the UI thread).
#include "src/core/loop/timer_service.h"

namespace kuvo_client {

class QtTimerService final : public TimerService {
 public:
  std::unique_ptr<Timer> make_timer() override;
};

}  // namespace kuvo_client
