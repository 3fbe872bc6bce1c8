/*
 * Readies the two network capabilities to pass through exec: make_net_caps_inheritable must come
 * first, because the kernel lets raise_ambient_net_caps raise only capabilities that are both
 * permitted and inheritable.
 */
#include "kuvo-common/net_caps.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace kuvo_common {
namespace {

constexpr unsigned kNetBits = (1u << kCapNetAdmin) | (1u << kCapNetRaw);

}  // namespace

CapsInherit make_net_caps_inheritable() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  // Zero means the calling thread.
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return CapsInherit::NotHeld;
  // Holding just one of the two counts as not held, and nothing is changed.
  if ((data[0].permitted & kNetBits) != kNetBits) return CapsInherit::NotHeld;
  data[0].inheritable |= kNetBits;
  return ::syscall(SYS_capset, &header, data) == 0 ? CapsInherit::Done : CapsInherit::Refused;
}

bool raise_ambient_net_caps() {
  for (const int cap : {kCapNetAdmin, kCapNetRaw}) {
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return false;
  }
  return true;
}

void clear_ambient_caps() { ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0); }

}  // namespace kuvo_common
