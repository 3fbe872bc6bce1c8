#pragma once
// The service's once-only end: the tunnel is taken down (for at most 5 s), then the
// process exits with status 0. A second caller waits for the first and never returns.
#include <memory>

#include "core/src/core_state.h"

namespace kuvocore {

void teardown(std::shared_ptr<CoreState> core);

}  // namespace kuvocore
