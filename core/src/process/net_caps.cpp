#include "core/src/process/net_caps.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kuvocore {
namespace {

constexpr unsigned kNetBits = (1u << kCapNetAdmin) | (1u << kCapNetRaw);

}  // namespace

bool prepare_net_caps() {
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  if ((data[0].permitted & kNetBits) != kNetBits) return false;
  data[0].inheritable |= kNetBits;
  return ::syscall(SYS_capset, &header, data) == 0;
}

AmbientNetCaps::AmbientNetCaps() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, kCapNetAdmin, 0, 0) != 0) return;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, kCapNetRaw, 0, 0);
}

AmbientNetCaps::~AmbientNetCaps() { ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0); }

}  // namespace kuvocore
