#include "core/src/engine_run/supervised_tunnel.h"

#include "core/src/engine_run/engine_stop.h"
#include "core/src/tunnel/bring_up.h"
#include "core/src/tunnel/orphan_cleanup.h"
#include "core/src/tunnel/reload_live.h"

namespace kuvocore {

OrderReply SupervisedTunnel::bring_up(VpnService& vpn, const VpnOrder& order) {
  return bring_up_tunnel(vpn, site_, order);
}

OrderReply SupervisedTunnel::reload(VpnService& vpn, const VpnOrder& order) {
  return reload_live(vpn, site_, order);
}

void SupervisedTunnel::stop_run(VpnService& vpn) { kuvocore::stop_run(vpn, site_); }

void SupervisedTunnel::cleanup_orphans(VpnService& vpn) { kuvocore::cleanup_orphans(vpn, *site_); }

}  // namespace kuvocore
