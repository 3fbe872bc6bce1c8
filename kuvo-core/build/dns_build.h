#pragma once
// The DNS steps of the instance build: the fake-address store, the network and fallback resolvers, the remote
// resolver, the DNS targets of the servers, the kept rules, the final target and the strategy. Apart from a
// fake range without a usable address nothing here refuses a document: broken or unknown values fall back to
// defaults without a message.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-core/build/build_context.h"
#include "kuvo-core/build/dns_parts.h"
#include "kuvo-core/build/route_compile.h"
#include "kuvo-core/config/config.h"
#include "kuvo-net/dns/fakeip/fakeip.h"
#include "kuvo-net/dns/rule_entry.h"
#include "kuvo-net/dns/server_kind.h"
#include "kuvo-transport/outbound.h"

namespace kuvo_common::runtime {
class Notify;
}
namespace kuvo_net {
class NodeBlockList;
}
namespace kuvo_net::dns {
struct DnsResolver;
}

namespace kuvo_core {

// The fake-address store: the pool of the first "fakeip" server's inet4_range (or the
// default pool), the store file beside the cache file (when the cache file is enabled
// and names one, else the context's default), restored from that file. A range that
// leaves no address to hand out fails the build.
kuvo_common::EngineResult<std::shared_ptr<kuvo_net::FakeIpStore>> build_fake_ip_store(
    const config::Config& config, const std::optional<std::filesystem::path>& default_cache_path,
    std::function<void()> wake_saver);

struct ResolverLists {
  std::vector<kuvo_common::SocketAddr> network;
  std::vector<kuvo_common::SocketAddr> fallback;
};
// The network resolvers (the system's, else the configured "local"/"udp" servers,
// loopback ones last) and the built-in fallbacks that are not among them; logs them.
ResolverLists select_resolvers(const std::vector<kuvo_common::SocketAddr>& system, const config::Dns& dns);

// The built-in resolvers: the public one (port 53) and the two fallbacks, in order.
kuvo_common::SocketAddr public_resolver();
std::vector<kuvo_common::SocketAddr> builtin_fallbacks();

// The remote resolver: the outbound (by position) and the server address.
struct RemotePlan {
  std::size_t outbound = 0;
  kuvo_common::SocketAddr server;
  friend bool operator==(const RemotePlan&, const RemotePlan&) = default;
};
// Decided by the first server with a detour; an unknown detour gives none.
std::optional<RemotePlan> plan_remote(const config::Dns& dns,
                                      const std::unordered_map<std::string, std::size_t>& positions);

// The DNS rules that stay, compiled in document order ("reject" rejects, else the kind
// of the server the rule names; a rule naming no known server is dropped), the final
// target and whether AAAA questions are answered. A rule that does not compile fails
// the build.
struct DnsTargets {
  std::vector<kuvo_net::dns::DnsRuleEntry> rules;
  kuvo_net::dns::DnsServerKind final_kind = kuvo_net::dns::DnsServerKind::Local;
  bool ipv6 = true;
};
kuvo_common::EngineResult<DnsTargets> compile_dns_targets(const config::Dns& dns,
                                                          const RuleSetTable& rule_sets);

// Everything above, assembled: the store, an empty node block list, and the resolver
// with its network resolvers, the remote resolver through its detour outbound (a
// shared copy of that handler), an empty answer cache and the kept rules.
kuvo_common::EngineResult<DnsParts> build_dns(const config::Config& config, const BuildContext& context,
                                              const std::vector<kuvo_transport::OutboundHandler>& outbounds,
                                              const std::unordered_map<std::string, std::size_t>& positions,
                                              const RuleSetTable& rule_sets);

}  // namespace kuvo_core
