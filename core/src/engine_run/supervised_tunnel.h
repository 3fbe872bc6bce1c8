#pragma once
// The tunnel driver of the program: stopping ends the engine run. Bringing a tunnel up
// is not wired yet and stays a fault of the caller, as without a driver.
#include <memory>

#include "core/src/engine_run/engine_site.h"
#include "core/src/vpn/tunnel_driver.h"

namespace kuvocore {

class SupervisedTunnel final : public TunnelDriver {
 public:
  explicit SupervisedTunnel(std::shared_ptr<const EngineSite> site) : site_(std::move(site)) {}

  OrderReply bring_up(VpnService& vpn, const VpnOrder& order) override { return idle_.bring_up(vpn, order); }
  OrderReply reload(VpnService& vpn, const VpnOrder& order) override { return idle_.reload(vpn, order); }
  void stop_run(VpnService& vpn) override;
  void cleanup_orphans(VpnService&) override {}

  const std::shared_ptr<const EngineSite>& site() const { return site_; }

 private:
  std::shared_ptr<const EngineSite> site_;
  IdleTunnel idle_;
};

}  // namespace kuvocore
