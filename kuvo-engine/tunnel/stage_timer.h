#pragma once
// The bring-up's stage timer: each stage is logged with how long it took.
#include <chrono>
#include <string>
#include <string_view>

#include "kuvo-common/runtime/clock.h"

namespace kuvoengine {

// A duration as a decimal number in the largest unit that fits, of s, ms, µs and ns,
// without trailing zeros: 1.5s, 230.417ms, 12µs, 0ns.
std::string format_duration(std::chrono::nanoseconds duration);

class StageTimer {
 public:
  explicit StageTimer(kuvo_common::runtime::Clock& clock)
      : clock_(clock), start_(clock.now()), last_(start_) {}

  // Logs "подъём, <stage>: <time since the last mark>" at debug and starts the next stage.
  void mark(std::string_view stage);
  // Time since the bring-up began.
  std::chrono::nanoseconds since_start() const;

 private:
  kuvo_common::runtime::Clock& clock_;
  kuvo_common::runtime::Clock::Instant start_;
  kuvo_common::runtime::Clock::Instant last_;
};

}  // namespace kuvoengine
