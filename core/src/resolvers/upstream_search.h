#pragma once
// The upstream resolver the engine asks for direct names when the system only names a
// local stub: the first candidate, in order, that answers a probe in time.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/src/clock/wait_clock.h"
#include "core/src/resolvers/resolver_address.h"

namespace kuvocore {

inline constexpr std::chrono::seconds kProbeDeadline{5};

using Probe = std::function<bool(Ipv4)>;

// Probes every candidate at once, each on a thread of its own, and takes the answers in
// candidate order until kProbeDeadline on `clock`: the first success wins, a failure
// moves on, the deadline ends the search. Probes still running finish on their own.
std::string first_answering(const std::vector<Ipv4>& candidates, const Probe& probe, WaitClock& clock);

struct UpstreamSearch {
  std::function<std::vector<ResolverAddress>()> system_resolvers;
  Probe probe;
  std::shared_ptr<WaitClock> clock;
};

// The first answering candidate among the system's resolvers; empty when none.
std::string search_upstream(const UpstreamSearch& search);

// For a new document: empty when resolv.conf is systemd-resolved's or names anything but
// loopback servers; otherwise the upstream found, logged either way.
std::string pin_resolver(const std::filesystem::path& resolv_conf, const UpstreamSearch& search);

}  // namespace kuvocore
