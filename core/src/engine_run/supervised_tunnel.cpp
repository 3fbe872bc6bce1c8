/*
 * Ends a run by passing the driver's site to the free `stop_run`.
 */
#include "core/src/engine_run/supervised_tunnel.h"

#include "core/src/engine_run/engine_stop.h"

namespace kuvocore {

void SupervisedTunnel::stop_run(VpnService& vpn) { kuvocore::stop_run(vpn, site_); }

}  // namespace kuvocore
