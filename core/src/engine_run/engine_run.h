#pragma once
// The engine's run as the tunnel worker drives it: a connect order brings the tunnel up
// (bring_up), a reload swaps the document under the running engine (reload_live), a stop
// ends the run (engine_stop), and a pending clean-up removes what a crashed run left
// (orphan_cleanup). Every step works in the environment the run was made with.
#include <memory>

#include "core/src/engine_run/run_environment.h"
#include "core/src/vpn/tunnel_driver.h"

namespace kuvocore {

class EngineRun final : public TunnelDriver {
 public:
  explicit EngineRun(std::shared_ptr<const RunEnvironment> environment)
      : environment_(std::move(environment)) {}

  OrderReply bring_up(VpnService& vpn, const VpnOrder& order) override;
  OrderReply reload(VpnService& vpn, const VpnOrder& order) override;
  void stop_run(VpnService& vpn) override;
  void cleanup_orphans(VpnService& vpn) override;

 private:
  std::shared_ptr<const RunEnvironment> environment_;
};

}  // namespace kuvocore
