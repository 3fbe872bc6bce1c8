#pragma once
// A host name's IPv4 address before the tunnel exists: two DNS-over-HTTPS resolvers
// asked at once, then the system resolver, with a cache of what was found.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/src/clock/wait_clock.h"
#include "core/src/resolvers/name_cache.h"

namespace kuvocore {

inline constexpr std::chrono::seconds kDohWait{7};
inline constexpr std::chrono::seconds kLookupBudget{15};

struct NameLookup {
  // GETs a DNS-over-HTTPS URL; the answer's address or empty.
  std::function<std::string(const std::string& url)> doh_query;
  // The system resolver's first IPv4 address or empty.
  std::function<std::string(const std::string& name)> system_resolve;
  std::shared_ptr<WaitClock> clock;
  std::shared_ptr<NameCache> cache;
  // The two resolvers' URL forms, "{}" standing for the encoded name.
  std::string first_url;
  std::string second_url;
};

// The cached address, else the first non-empty DoH answer within kDohWait, else the
// system resolver's within kLookupBudget of the start. A result is cached; an empty
// one is not, nor an address in the engine's fake range (the engine itself may be the
// system resolver during a reload, and its fake address would cut the tunnel).
std::string doh_resolve(const std::string& name, const NameLookup& lookup);

// The two resolvers of this build (the DOH_RESOLVER settings) as https URL forms.
std::string default_doh_url(int which);

// One DoH GET through the service's HTTPS agent: the answer of a 200 reply or empty.
std::string doh_query(const std::string& url);

// getaddrinfo's first IPv4 address, or empty.
std::string system_resolve_ipv4(const std::string& name);

// The service's own lookup: the agent, the system resolver, one process-wide cache.
NameLookup service_name_lookup(std::shared_ptr<WaitClock> clock);

}  // namespace kuvocore
