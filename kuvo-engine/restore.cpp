#include "kuvo-common/log.h"
#include "kuvo-engine/modes.h"
#include "kuvo-tun/dnscache.h"
#include "kuvo-tun/resolver.h"

namespace kuvoengine {

namespace {
constexpr kuvo_common::Logger kLog{"kuvoengine"};
}  // namespace

int restore_mode(std::string_view iface) {
  // Routes and the interface are left alone: routes bound to the interface went with
  // it when the engine died.
  kuvo_tun::revert_system_dns(iface);
  kuvo_tun::flush_dns_cache("resolvectl", {"flush-caches"});
  kuvo_tun::flush_dns_cache("pkill", {"-HUP", "-x", "dnsmasq"});
  kLog.info("имена возвращены системе ({})", iface);
  return 0;
}

}  // namespace kuvoengine
