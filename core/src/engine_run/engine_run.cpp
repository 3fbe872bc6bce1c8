/*
 * Forwards each call of the tunnel driver to the free function that does the work, adding the
 * shared environment.
 */
#include "core/src/engine_run/engine_run.h"

#include "core/src/engine_run/bring_up.h"
#include "core/src/engine_run/engine_stop.h"
#include "core/src/engine_run/orphan_cleanup.h"
#include "core/src/engine_run/reload_live.h"

namespace kuvocore {

OrderReply EngineRun::bring_up(VpnService& vpn, const VpnOrder& order) {
  return bring_up_tunnel(vpn, environment_, order);
}

OrderReply EngineRun::reload(VpnService& vpn, const VpnOrder& order) {
  return reload_live(vpn, environment_, order);
}

// The qualified name is needed: inside the member, a plain stop_run would find the member itself,
// which takes one argument.
void EngineRun::stop_run(VpnService& vpn) { kuvocore::stop_run(vpn, environment_); }

void EngineRun::cleanup_orphans(VpnService& vpn) { kuvocore::cleanup_orphans(vpn, *environment_); }

}  // namespace kuvocore
