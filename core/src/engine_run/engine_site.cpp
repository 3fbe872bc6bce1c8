/*
 * Assembles the site the real program runs with, tying the waits, the engine lookup, the port
 * choice and the secret's random source to the system.
 */
#include "core/src/engine_run/engine_site.h"

#include "core/src/engine_run/engine_path.h"
#include "core/src/tunnel/counters_access.h"
#include "core/src/user_data_dir.h"

namespace kuvocore {

std::shared_ptr<const EngineSite> default_engine_site(std::shared_ptr<WaitClock> clock) {
  // The data directory is read once, here; the lookups stored as functions run at each call. The
  // empty steps keep their do-nothing defaults.
  return std::make_shared<const EngineSite>(EngineSite{.clock = std::move(clock),
                                                       .engine_path = engine_path,
                                                       .steps = {},
                                                       .choose_control_port = choose_control_port,
                                                       .random_source = system_random,
                                                       .data_dir = user_data_dir(),
                                                       .reaping = std::make_shared<ReapingEngines>()});
}

}  // namespace kuvocore
