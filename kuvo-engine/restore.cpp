#include "kuvo-common/log.h"
#include "kuvo-engine/modes.h"
#include "kuvo-tun/system/dnscache.h"
#include "kuvo-tun/system/resolver.h"
#include "kuvo-tun/system/route.h"

namespace kuvoengine {

namespace {
constexpr kuvo_common::Logger kRestoreLog{"kuvoengine"};

// The IPv6 halves of the split routes are not bound to the interface, so they outlive
// a crashed engine and would keep the machine off IPv6.
constexpr std::string_view kIpv6SplitRoutes[] = {"::/1", "8000::/1"};
}  // namespace

int restore_mode(std::string_view iface) {
  kuvo_tun::revert_system_dns(iface);
  kuvo_tun::flush_dns_cache("resolvectl", {"flush-caches"});
  kuvo_tun::flush_dns_cache("pkill", {"-HUP", "-x", "dnsmasq"});
  // The other routes went with the interface; the interface itself is left alone.
  for (std::string_view prefix : kIpv6SplitRoutes) {
    kuvo_tun::run_ip({kuvo_tun::ip_program_path(), "-6", "route", "del", "unreachable", std::string(prefix)});
  }
  kRestoreLog.info("имена возвращены системе ({})", iface);
  return 0;
}

}  // namespace kuvoengine
