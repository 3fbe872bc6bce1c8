#pragma once
// The engine's DNS. handle_dns_query answers one query that an application sent into
// the tunnel: the node block list, the ipv4_only strategy, then the DNS rules decide
// between a fake address, a refusal and an upstream exchange (the network's resolvers
// or the remote one through the node); upstream answers are passed on byte for byte
// and their addresses cached. resolve_host turns a host name into IPv4 addresses for
// the engine's own direct connections.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-net/dns/cache.h"
#include "kuvo-net/dns/message.h"
#include "kuvo-net/dns/network_exchange.h"
#include "kuvo-net/dns/remote.h"
#include "kuvo-net/dns/rule_entry.h"
#include "kuvo-net/dns/server_kind.h"
#include "kuvo-net/router/rules.h"

namespace kuvo_net::dns {

// The fake-address store's allocation for a name: its address, or nothing when the
// store refuses the name (control characters or white space).
using AllocateFakeIp = std::function<std::optional<kuvo_common::IpAddr>(std::string_view name)>;
// The node block list's question for a name.
using IsBlockedName = std::function<bool(std::string_view name)>;

struct DnsResolver {
  std::vector<DnsRuleEntry> rules;
  AllocateFakeIp fake_ips;
  std::shared_ptr<NetworkResolvers> network;
  std::shared_ptr<RemoteResolver> remote;  // at most one
  std::unique_ptr<DnsCache> cache = std::make_unique<DnsCache>(DnsCache::kResolverCapacity);
  IsBlockedName blocked;
  bool ipv6 = true;  // false for the ipv4_only strategy
  DnsServerKind final_kind = DnsServerKind::Local;
};

// The answer to send back, or an error (the caller then sends nothing).
asio::awaitable<kuvo_common::EngineResult<Bytes>> handle_dns_query(DnsResolver& resolver, ByteView query,
                                                                   std::optional<std::string> package_name,
                                                                   const ProcessInfo* process);

// The upstream answer for a question, through the cache.
asio::awaitable<kuvo_common::EngineResult<Bytes>> forward_query(DnsResolver& resolver,
                                                                const DnsQuestion& question, ByteView query,
                                                                DnsServerKind kind);

// An IP literal as it is; else the name's A records (cache, then the network
// resolvers), never empty.
asio::awaitable<kuvo_common::EngineResult<std::vector<kuvo_common::IpAddr>>> resolve_host(
    DnsResolver& resolver, std::string_view host);

// The identifier of the engine's own next query (process-wide).
std::uint16_t next_query_id();

}  // namespace kuvo_net::dns
