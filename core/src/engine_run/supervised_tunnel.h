#pragma once
// The tunnel driver of the program: the engine runs under the service's supervision.
#include <memory>

#include "core/src/engine_run/engine_site.h"
#include "core/src/vpn/tunnel_driver.h"

namespace kuvocore {

class SupervisedTunnel final : public TunnelDriver {
 public:
  explicit SupervisedTunnel(std::shared_ptr<const EngineSite> site) : site_(std::move(site)) {}

  OrderReply bring_up(VpnService& vpn, const VpnOrder& order) override;
  OrderReply reload(VpnService& vpn, const VpnOrder& order) override;
  void stop_run(VpnService& vpn) override;
  void cleanup_orphans(VpnService& vpn) override;

  const std::shared_ptr<const EngineSite>& site() const { return site_; }

 private:
  std::shared_ptr<const EngineSite> site_;
};

}  // namespace kuvocore
