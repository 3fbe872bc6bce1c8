#include "core/src/engine_run/engine_site.h"

#include "core/src/engine_run/engine_path.h"

namespace kuvocore {

std::shared_ptr<const EngineSite> default_engine_site(std::shared_ptr<WaitClock> clock) {
  return std::make_shared<const EngineSite>(
      EngineSite{.clock = std::move(clock), .engine_path = engine_path, .steps = {}});
}

}  // namespace kuvocore
