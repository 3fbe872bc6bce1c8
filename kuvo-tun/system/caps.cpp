#include "kuvo-tun/system/caps.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kuvo-common/log.h"

namespace kuvo_tun {

namespace {
constexpr kuvo_common::Logger kLog{"kuvo_tun::caps"};

constexpr unsigned kNetBits = (1u << kCapNetAdmin) | (1u << kCapNetRaw);
}  // namespace

void inherit_net_caps() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  if ((data[0].permitted & kNetBits) != kNetBits) return;

  // Ambient raising needs the capability inheritable first.
  data[0].inheritable |= kNetBits;
  if (::syscall(SYS_capset, &header, data) != 0) {
    kLog.debug("права не удалось сделать наследуемыми");
    return;
  }
  for (const int cap : {kCapNetAdmin, kCapNetRaw}) {
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
      kLog.debug("право {} не поднялось в окружающий набор", cap);
      return;
    }
  }
  kLog.debug("права на сеть переданы дочерним процессам");
}

}  // namespace kuvo_tun
