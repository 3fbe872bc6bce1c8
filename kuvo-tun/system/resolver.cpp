/*
 * Points the system's DNS at the tunnel interface by running outside tools, and undoes that on
 * request. The handover tries resolvectl first and turns to resolvconf only when one of
 * resolvectl's two steps fails. The revert asks both tools, because nothing here remembers which
 * one took effect.
 */
#include "kuvo-tun/system/resolver.h"

#include <fmt/format.h>

#include "kuvo-common/log.h"
#include "kuvo-tun/system/helper.h"

namespace kuvo_tun {

namespace {
constexpr kuvo_common::Logger kResolverLog{"kuvo_tun::resolver"};

constexpr std::string_view kResolvectl = "resolvectl";

// Whether the helper ran and exited with status 0 within its limit.
bool succeeds(std::string_view program, const std::vector<std::string>& args,
              std::optional<std::string_view> input) {
  const auto run = run_helper(program, args, {.input = input});
  return run && run->succeeded();
}

}  // namespace

std::optional<std::string> find_resolvconf() { return find_helper("resolvconf"); }

void hand_over_system_dns(std::string_view iface, const kuvo_common::IpAddr& dns) {
  const std::string name(iface);
  const std::string addr = dns.to_string();
  // Both steps must succeed: the first gives the link its server, the second adds the routing-only
  // domain "~.", which matches every name. The && skips the second when the first fails.
  bool done = succeeds(kResolvectl, {"dns", name, addr}, std::nullopt) &&
              succeeds(kResolvectl, {"domain", name, "~."}, std::nullopt);
  if (!done) {
    // A "dns" that went through stays in place; resolvconf goes on top of it.
    if (const auto resolvconf = find_resolvconf()) {
      const std::string text = fmt::format("nameserver {}\n", addr);
      // The record travels on standard input. Where the helper refuses -m or -x, it exits non-zero
      // and the plain -a form is tried with the same text.
      done = succeeds(*resolvconf, {"-a", name, "-m", "0", "-x"}, text) ||
             succeeds(*resolvconf, {"-a", name}, text);
    }
  }
  if (done) {
    kResolverLog.info("имена системы уведены в туннель ({})", addr);
  } else {
    kResolverLog.warn(
        "ни resolvectl, ни resolvconf не отработали — имена пойдут мимо туннеля, и провайдер будет и "
        "видеть их, и подменять");
  }
}

void revert_system_dns(std::string_view iface) {
  const std::string name(iface);
  succeeds(kResolvectl, {"revert", name}, std::nullopt);
  if (const auto resolvconf = find_resolvconf()) succeeds(*resolvconf, {"-d", name}, std::nullopt);
}

}  // namespace kuvo_tun
