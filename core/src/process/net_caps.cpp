/*
 * Ties raised ambient capabilities to a scope around one spawn.
 */
#include "core/src/process/net_caps.h"

namespace kuvocore {

bool prepare_net_caps() {
  kuvo_common::clear_ambient_caps();
  return kuvo_common::make_net_caps_inheritable() == kuvo_common::CapsInherit::Done;
}

AmbientNetCaps::AmbientNetCaps() { kuvo_common::raise_ambient_net_caps(); }

AmbientNetCaps::~AmbientNetCaps() { kuvo_common::clear_ambient_caps(); }

std::expected<Child, kuvo_common::IoError> spawn_with_net_caps(const SpawnRequest& request) {
  // Lives until spawn has returned, so the child is made while the capabilities are raised.
  AmbientNetCaps raised;
  return spawn(request);
}

}  // namespace kuvocore
