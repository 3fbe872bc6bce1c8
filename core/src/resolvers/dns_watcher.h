#pragma once
// The system-DNS watcher of one run: every 30 s it asks whether the pinned resolver is
// still among the system's, and asks the client for a new tunnel once it is not.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/src/resolvers/resolver_address.h"

namespace kuvocore {

inline constexpr std::chrono::seconds kDnsWatchPeriod{30};

struct DnsWatch {
  // Sleeps the given time; true when the run stopped meanwhile.
  std::function<bool(std::chrono::seconds)> sleep;
  std::function<bool(const std::string&)> still_present;
  std::function<void()> need_restart;
};

// Runs until the run stops or the resolver is gone (logged, need_restart once).
void watch_system_dns(const std::string& pinned, const DnsWatch& watch);

// True for an empty or non-IPv4 text; else whether it is among the candidates of the
// system's resolvers (a failed system lookup lists none: the resolver counts as gone).
bool resolver_listed(const std::string& pinned,
                     const std::function<std::vector<ResolverAddress>()>& system_resolvers);

}  // namespace kuvocore
