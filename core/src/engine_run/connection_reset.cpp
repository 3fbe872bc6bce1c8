/*
 * Repeats the connection reset after a start, with a growing pause before each round.
 */
#include "core/src/engine_run/connection_reset.h"

#include <array>
#include <chrono>

namespace kuvocore {
namespace {

using std::chrono::milliseconds;

// Pauses between resets, not times since the start: 400, then 400 + 1500 = 1900, then 1900 + 4000
// = 5900 ms.
constexpr std::array<milliseconds, 3> kResetWaits = {milliseconds(400), milliseconds(1500),
                                                     milliseconds(4000)};

}  // namespace

void repeat_connection_reset(RoutePlan plan, RunStopFlag stop, std::shared_ptr<const RunEnvironment> env) {
  for (const auto wait : kResetWaits) {
    if (sleep_unless_stopped(*stop, wait, *env->clock)) return;
    env->steps.reset_ruled_connections(plan);
  }
}

}  // namespace kuvocore
