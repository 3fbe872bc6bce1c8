/*
 * Assembles the DNS side of an instance: the fake address store, the network resolvers with their
 * fallbacks, an optional remote resolver behind an outbound, and the compiled rules. build_dns
 * drives the other steps and joins their results in one resolver. The store and the block list are
 * shared between that resolver's callbacks and the returned parts, so both sides work on the same
 * objects. A bad fake address range or a rule that does not compile ends the build, while unusable
 * server entries are skipped or replaced by defaults.
 */
#include "kuvo-core/build/dns_build.h"

#include <algorithm>

#include "kuvo-common/address_list.h"
#include "kuvo-common/dns_port.h"
#include "kuvo-common/log.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-core/build/dns_detour.h"
#include "kuvo-net/blocklist/node_block_list.h"
#include "kuvo-net/dns/resolver.h"
#include "kuvo-net/dns/server_addr.h"
#include "kuvo/settings.h"

namespace kuvo_core {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_net::dns::DnsServerKind;

namespace {

constexpr kuvo_common::Logger kBuildLog{"kuvo_core::build"};

SocketAddr builtin(std::string_view text) {
  // The settings are addresses by construction; a broken one is a build mistake.
  const auto ip = IpAddr::parse(text);
  return SocketAddr{ip.value_or(IpAddr::v4(0, 0, 0, 0)), kuvo_common::kDnsPort};
}

std::vector<SocketAddr> without_loopback(const std::vector<SocketAddr>& list) {
  std::vector<SocketAddr> out;
  std::copy_if(list.begin(), list.end(), std::back_inserter(out),
               [](const SocketAddr& a) { return !a.ip.is_loopback(); });
  return out;
}

}  // namespace

EngineResult<std::shared_ptr<kuvo_net::FakeIpStore>> build_fake_ip_store(
    const config::Config& config, const std::optional<std::filesystem::path>& default_cache_path,
    std::function<void()> wake_saver) {
  const auto& servers = config.dns.servers;
  // Only the first fakeip server counts. Without one, or when it names no IPv4 range, the pool is
  // made from an empty optional, so a store is built even if the config has no such server.
  const auto fake = std::find_if(servers.begin(), servers.end(),
                                 [](const config::DnsServer& s) { return s.type == "fakeip"; });
  std::optional<std::string_view> range;
  if (fake != servers.end() && fake->inet4_range) range = *fake->inet4_range;
  auto pool = kuvo_net::fake_pool_from_range(range);
  if (!pool) return std::unexpected(std::move(pool.error()));

  const auto& cache_file = config.experimental.cache_file;
  std::optional<std::filesystem::path> file;
  // The configured path needs both the flag and a path. Otherwise the default path is used, and if
  // that is absent too, the store is given no file.
  if (cache_file.enabled && cache_file.path) {
    file = kuvo_net::fakeip_store_path(*cache_file.path);
  } else if (default_cache_path) {
    file = kuvo_net::fakeip_store_path(*default_cache_path);
  }
  auto store = std::make_shared<kuvo_net::FakeIpStore>(*pool, std::move(file), std::move(wake_saver));
  // Restoring comes before the store is handed out, so the resolver cannot allocate from it
  // earlier.
  if (store->file()) store->restore_fakeip_store();
  return store;
}

SocketAddr public_resolver() { return builtin(kuvo::settings::fallback_system_resolver); }

std::vector<SocketAddr> builtin_fallbacks() {
  return {builtin(kuvo::settings::dns_fallback_resolver_1), builtin(kuvo::settings::dns_fallback_resolver_2)};
}

ResolverLists select_resolvers(const std::vector<SocketAddr>& system, const config::Dns& dns) {
  std::vector<SocketAddr> configured;
  for (const auto& server : dns.servers) {
    // Servers of other types, those without an address and those whose address does not parse are
    // left out without failing the build.
    if ((server.type != "local" && server.type != "udp") || !server.server) continue;
    if (auto addr = kuvo_net::dns::parse_dns_server_addr(*server.server)) configured.push_back(*addr);
  }
  ResolverLists out;
  // The first non-empty choice wins: system resolvers without loopback, configured ones without
  // loopback, the full system list, the full configured list, then the built-in public resolver. A
  // loopback system resolver thus gives way to a configured one elsewhere, but is still used when
  // nothing better exists. The list is never empty.
  out.network = without_loopback(system);
  if (out.network.empty()) out.network = without_loopback(configured);
  if (out.network.empty()) out.network = system;
  if (out.network.empty()) out.network = configured;
  if (out.network.empty()) out.network = {public_resolver()};

  const auto fallbacks = builtin_fallbacks();
  kBuildLog.info("DNS: резолверы сети {}, запасные {}", kuvo_common::address_list_text(out.network),
                 kuvo_common::address_list_text(fallbacks));
  for (const auto& f : fallbacks) {
    // A fallback that is already a network resolver is left out, so it does not appear in both
    // lists; the fallback list can therefore end up empty.
    if (std::find(out.network.begin(), out.network.end(), f) == out.network.end()) out.fallback.push_back(f);
  }
  return out;
}

std::optional<RemotePlan> plan_remote(const config::Dns& dns,
                                      const std::unordered_map<std::string, std::size_t>& positions) {
  // Only the first server with a detour is considered. If its tag names no outbound, there is no
  // remote plan, and later servers with a detour are not tried.
  const auto server = std::find_if(dns.servers.begin(), dns.servers.end(),
                                   [](const config::DnsServer& s) { return s.detour.has_value(); });
  if (server == dns.servers.end()) return std::nullopt;
  const auto outbound = positions.find(*server->detour);
  if (outbound == positions.end()) return std::nullopt;
  std::optional<SocketAddr> address;
  if (server->server) address = kuvo_net::dns::parse_dns_server_addr(*server->server);
  // A missing or unreadable server address falls back to the public resolver, while the detour is
  // kept.
  return RemotePlan{outbound->second, address.value_or(public_resolver())};
}

EngineResult<DnsTargets> compile_dns_targets(const config::Dns& dns, const RuleSetTable& rule_sets) {
  std::unordered_map<std::string, DnsServerKind> kinds;
  for (const auto& server : dns.servers) {
    // The type is tested before the detour, so a fakeip server stays Fake even if it has one.
    const DnsServerKind kind = server.type == "fakeip" ? DnsServerKind::Fake
                               : server.detour         ? DnsServerKind::Remote
                                                       : DnsServerKind::Local;
    kinds.insert_or_assign(server.tag, kind);  // a later equal tag wins
  }
  DnsTargets out;
  for (const auto& rule : dns.rules) {
    kuvo_net::dns::DnsAction action = kuvo_net::dns::DnsReject{};
    // A reject rule needs no server. For any other action, or none, the server's kind becomes the
    // action, and a rule with no server or an unknown tag is dropped before its match is compiled,
    // so errors in that match go unreported.
    if (!rule.action || *rule.action != "reject") {
      if (!rule.server) continue;
      const auto kind = kinds.find(*rule.server);
      if (kind == kinds.end()) continue;
      action = kind->second;
    }
    auto compiled = compile_rule(rule.match, rule_sets);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    out.rules.push_back({std::move(*compiled), action});
  }
  if (dns.final) {
    // An unknown tag leaves final_kind at its default.
    if (auto kind = kinds.find(*dns.final); kind != kinds.end()) out.final_kind = kind->second;
  }
  // An absent strategy differs from the text "ipv4_only", so IPv6 is on unless that exact value is
  // set.
  out.ipv6 = dns.strategy != std::optional<std::string>("ipv4_only");
  return out;
}

EngineResult<DnsParts> build_dns(const config::Config& config, const BuildContext& context,
                                 const std::vector<kuvo_transport::OutboundHandler>& outbounds,
                                 const std::unordered_map<std::string, std::size_t>& positions,
                                 const RuleSetTable& rule_sets) {
  std::shared_ptr<kuvo_common::runtime::Clock> clock = context.clock;
  if (!clock) clock = std::make_shared<kuvo_common::runtime::SystemClock>();

  DnsParts parts;
  // The notifier must exist before the store, whose callback captures it. The callback copies the
  // shared pointer rather than referring to parts, so it stays valid after parts is returned.
  parts.fake_ips_changed = std::make_shared<kuvo_common::runtime::Notify>();
  auto store = build_fake_ip_store(config, context.default_fake_cache_path,
                                   [changed = parts.fake_ips_changed] { changed->notify_one(); });
  if (!store) return std::unexpected(std::move(store.error()));
  parts.fake_ips = std::move(*store);

  const ResolverLists lists = select_resolvers(context.network_resolvers, config.dns);
  const auto remote = plan_remote(config.dns, positions);
  auto targets = compile_dns_targets(config.dns, rule_sets);
  if (!targets) return std::unexpected(std::move(targets.error()));

  parts.blocked = std::make_shared<kuvo_net::NodeBlockList>();
  auto resolver = std::make_shared<kuvo_net::dns::DnsResolver>();
  resolver->rules = std::move(targets->rules);
  resolver->fake_ips = [store = parts.fake_ips](std::string_view name) {
    return store->allocate_fake_ip(name);
  };
  resolver->network = std::make_shared<kuvo_net::dns::NetworkResolvers>(lists.network, lists.fallback, clock);
  // The position comes from a separate map, so it is checked against the handler vector before
  // indexing. Without a usable plan, remote is left unset.
  if (remote && remote->outbound < outbounds.size()) {
    resolver->remote = std::make_shared<kuvo_net::dns::RemoteResolver>(
        make_dns_detour(outbounds[remote->outbound], clock), remote->server, clock);
  }
  // The callback shares ownership of the list, so names blocked later through parts.blocked are
  // seen by the resolver without rebuilding it.
  resolver->blocked = [blocked = parts.blocked](std::string_view name) {
    return blocked->is_blocked_name(name);
  };
  resolver->ipv6 = targets->ipv6;
  resolver->final_kind = targets->final_kind;
  parts.resolver = std::move(resolver);
  return parts;
}

}  // namespace kuvo_core
