/*
 * Polls for the loss of the pinned resolver and reports it once. watch_system_dns works purely
 * through the callbacks in DnsWatch, and resolver_listed is a presence check over the system's
 * resolvers.
 */
#include "core/src/resolvers/dns_watcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/src/log/service_log.h"
#include "core/src/resolvers/resolver_texts.h"

namespace kuvocore {

void watch_system_dns(const std::string& pinned, const DnsWatch& watch) {
  for (;;) {
    // Sleeping comes first, so the first check is one full period after the start.
    if (watch.sleep(kDnsWatchPeriod)) return;
    if (watch.still_present(pinned)) continue;
    log_vpn(fmt::format(fmt::runtime(kSystemDnsChanged), pinned));
    watch.need_restart();
    return;
  }
}

bool resolver_listed(const std::string& pinned,
                     const std::function<std::vector<ResolverAddress>()>& system_resolvers) {
  const auto address = parse_ipv4(pinned);
  if (!address) return true;
  const auto candidates = resolver_candidates(system_resolvers());
  return std::ranges::find(candidates, *address) != candidates.end();
}

}  // namespace kuvocore
