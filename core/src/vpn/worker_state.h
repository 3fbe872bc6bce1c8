#pragma once
// The tunnel's state behind the worker mutex: the order queue, and what one engine run
// leaves for the next order (its process, control client and parameters).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/control/control_client.h"
#include "core/src/vpn/engine_process.h"
#include "core/src/vpn/vpn_order.h"

namespace kuvocore {

// Set when the run's background threads should end.
using RunStopFlag = std::shared_ptr<std::atomic<bool>>;

struct WorkerState {
  std::vector<VpnOrder> queue;
  bool worker_running = false;
  // The service's own stop has begun: nothing brings the tunnel up any more.
  bool stopping = false;

  std::optional<EngineProcess> engine;
  std::optional<ControlClient> control;

  // Kept from the last successful start for live reloads.
  std::string secret;
  std::uint16_t port = 0;
  std::string pinned_resolver;

  RunStopFlag run_stop;
  std::uint64_t run_generation = 0;
};

}  // namespace kuvocore
