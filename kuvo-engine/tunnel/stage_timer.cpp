/*
 * Turns durations into short text for the log and reports how long each stage took; one clock
 * reading both closes a stage and opens the next, so no time is lost between them.
 */
#include "kuvo-engine/tunnel/stage_timer.h"

#include <fmt/format.h>

#include "kuvo-common/log.h"

namespace kuvoengine {
namespace {

constexpr kuvo_common::Logger kStageLog{"kuvoengine::tunnel"};

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  struct Unit {
    std::int64_t nanos;
    int digits;
    std::string_view name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  // A negative duration is shown as 0ns.
  const std::int64_t ns = std::max<std::int64_t>(0, duration.count());
  for (const auto& unit : kUnits) {
    if (ns < unit.nanos) continue;
    std::string text = std::to_string(ns / unit.nanos);
    // Padding to the unit's width keeps the place value: 1'000'000'001 ns leaves a remainder of 1,
    // written 000000001, which gives 1.000000001s and not 1.1s.
    std::string fraction = fmt::format("{:0{}}", ns % unit.nanos, unit.digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + std::string(unit.name);
  }
  return fmt::format("{}ns", ns);
}

void StageTimer::mark(std::string_view stage) {
  const auto now = clock_.now();
  kStageLog.debug("подъём, {}: {}", stage, format_duration(now - last_));
  last_ = now;
}

std::chrono::nanoseconds StageTimer::since_start() const { return clock_.now() - start_; }

}  // namespace kuvoengine
