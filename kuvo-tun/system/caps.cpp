/*
 * Passes network capabilities to child programs and logs the outcome, except when the process
 * holds none.
 */
#include "kuvo-tun/system/caps.h"

#include "kuvo-common/log.h"
#include "kuvo-common/net_caps.h"

namespace kuvo_tun {

namespace {
constexpr kuvo_common::Logger kCapsLog{"kuvo_tun::caps"};
}  // namespace

void inherit_net_caps() {
  switch (kuvo_common::make_net_caps_inheritable()) {
    case kuvo_common::CapsInherit::NotHeld: return;
    case kuvo_common::CapsInherit::Refused: kCapsLog.debug("права не удалось сделать наследуемыми"); return;
    case kuvo_common::CapsInherit::Done: break;
  }
  // The kernel admits a capability to the ambient set only once it is inheritable, so this comes
  // second.
  if (!kuvo_common::raise_ambient_net_caps()) {
    kCapsLog.debug("права не поднялись в окружающий набор");
    return;
  }
  kCapsLog.debug("права на сеть переданы дочерним процессам");
}

}  // namespace kuvo_tun
