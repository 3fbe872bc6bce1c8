#pragma once
// The crash monitor of one engine run.
#include <cstdint>
#include <memory>

#include "core/src/engine_run/run_environment.h"

namespace kuvocore {

// Every 250 ms: ends silently once a newer run owns the state or the run is gone; when
// the run's engine has ended on its own, ends the run, hands the names back and tells
// the client the tunnel is down.
void watch_engine(std::shared_ptr<VpnService> vpn, std::shared_ptr<const RunEnvironment> env,
                  std::uint64_t generation);

}  // namespace kuvocore
