// Engine side of the generator's cross-check: takes every document of the manifest
// through the engine's own intake (reading, node names pinned to a test address as the
// start pins them, typed reading, instance assembly), asks the router where each probe
// flow goes and the DNS rules which server answers each probe question.
//
// usage: kuvo_generator_intake_check MANIFEST
// Prints one line per mismatch and a summary; exit 0 only when everything matched.
#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_map>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "kuvo-common/target_host.h"
#include "kuvo-core/build/dns_build.h"
#include "kuvo-core/build/route_compile.h"
#include "kuvo-core/config/config.h"
#include "kuvo-engine/intake/assemble.h"
#include "kuvo-engine/intake/node_names.h"
#include "kuvo-engine/intake/read_config.h"
#include "kuvo-net/dns/resolver.h"
#include "kuvo-net/process/process_info.h"

namespace {

using nlohmann::json;

// Where the start would have found the nodes.
const kuvo_common::IpAddr kNodeTestAddress = *kuvo_common::IpAddr::parse("192.0.2.1");

constexpr std::string_view kObfsRefusal = "expected struct Obfs";

std::string decision_text(const kuvo_net::Router& router, const kuvo_core::config::Config& config,
                          const json& f) {
  kuvo_net::FlowMeta meta{.destination = kuvo_common::parse_target_host(f.at("dest").get<std::string>())};
  meta.network = f.at("network") == "udp" ? kuvo_net::Network::Udp : kuvo_net::Network::Tcp;
  meta.port = f.at("port").get<std::uint16_t>();
  if (f.contains("sniffed")) meta.sniffed_domain = f["sniffed"].get<std::string>();
  if (f.contains("protocol")) meta.protocol = f["protocol"].get<std::string>();
  std::optional<kuvo_net::ProcessInfo> process;
  if (f.contains("process")) process = kuvo_net::make_process_info(f["process"].get<std::string>());
  meta.process = process ? &*process : nullptr;

  const kuvo_net::RouteAction action = router.route(meta);
  switch (action.kind) {
    case kuvo_net::RouteAction::Reject: return "reject";
    case kuvo_net::RouteAction::HijackDns: return "hijack";
    case kuvo_net::RouteAction::Route: break;
  }
  return action.outbound < config.outbounds.size() ? config.outbounds[action.outbound].tag : "?";
}

// The server kind the DNS rules pick for a question, looked at as the resolver does.
std::string dns_decision_text(const std::vector<kuvo_net::dns::DnsRuleEntry>& rules,
                              kuvo_net::dns::DnsServerKind final_kind, const json& probe) {
  const std::string name = probe.at("name");
  const kuvo_net::FlowMeta meta{.network = kuvo_net::Network::Udp,
                                .destination = kuvo_common::parse_target_host(name),
                                .port = 53,
                                .sniffed_domain = name,
                                .protocol = std::string("dns"),
                                .query_type = probe.at("type").get<std::uint16_t>()};
  kuvo_net::dns::DnsAction action = final_kind;
  for (const auto& entry : rules) {
    if (kuvo_net::rule_matches(entry.rule, meta)) {
      action = entry.action;
      break;
    }
  }
  if (std::holds_alternative<kuvo_net::dns::DnsReject>(action)) return "reject";
  switch (std::get<kuvo_net::dns::DnsServerKind>(action)) {
    case kuvo_net::dns::DnsServerKind::Local: return "local";
    case kuvo_net::dns::DnsServerKind::Remote: return "remote";
    case kuvo_net::dns::DnsServerKind::Fake: return "fake";
  }
  return "?";
}

struct Counts {
  int documents = 0, accepted = 0, allowed_failures = 0, probes = 0, mismatches = 0;
};

void fail(Counts& counts, const std::string& name, const std::string& what) {
  ++counts.mismatches;
  std::printf("MISMATCH %s: %s\n", name.c_str(), what.c_str());
}

void check_document(const json& entry, Counts& counts) {
  const std::string name = entry.at("name");
  const std::string outcome = entry.at("outcome");
  ++counts.documents;

  auto tree = kuvoengine::read_config(entry.at("file").get<std::string>());
  if (!tree) return fail(counts, name, "not read: " + tree.error().text);
  kuvoengine::NodeAddressMap pins;
  for (const auto& node : kuvoengine::node_host_names(*tree)) pins.emplace(node, kNodeTestAddress);
  auto pinned = kuvoengine::pin_node_addresses(std::move(*tree), pins);
  auto typed = kuvo_core::config::parse_config(pinned.tree);
  if (outcome == "obfs") {
    if (typed) return fail(counts, name, "a text obfs was typed");
    if (typed.error().text.find(kObfsRefusal) == std::string::npos) {
      return fail(counts, name, "refused otherwise: " + typed.error().text);
    }
    ++counts.allowed_failures;
    return;
  }
  if (!typed) return fail(counts, name, "not typed: " + typed.error().text);
  const auto& config = typed->config;

  // The node clients get somewhere to run; none of them connects here.
  static asio::io_context io;
  auto instance = kuvoengine::assemble_instance(config, std::nullopt, std::vector<kuvo_common::SocketAddr>{},
                                                io.get_executor());
  if (!instance) return fail(counts, name, "not assembled: " + instance.error().text);
  ++counts.accepted;
  const std::shared_ptr<const kuvo_net::Router> router = (*instance)->router;
  kuvo_core::DnsTargets dns;
  dns.rules = (*instance)->dns.resolver->rules;
  dns.final_kind = (*instance)->dns.resolver->final_kind;

  for (const auto& probe : entry.at("probes")) {
    ++counts.probes;
    const std::string got = decision_text(*router, config, probe.at("flow"));
    if (got != probe.at("expect").get<std::string>()) {
      fail(counts, name,
           probe.at("what").get<std::string>() + " " + probe.at("flow").dump() + ": " + got + ", expected " +
               probe.at("expect").get<std::string>());
    }
  }
  for (const auto& probe : entry.at("dns_probes")) {
    ++counts.probes;
    const std::string got = dns_decision_text(dns.rules, dns.final_kind, probe);
    if (got != probe.at("expect").get<std::string>()) {
      fail(counts, name, "DNS " + probe.dump() + ": " + got);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MANIFEST\n", argv[0]);
    return 2;
  }
  Counts counts;
  try {
    const json manifest = json::parse(std::ifstream(argv[1]));
    for (const auto& entry : manifest) check_document(entry, counts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("%d documents: %d accepted, %d allowed failures; %d probes; %d mismatches\n", counts.documents,
              counts.accepted, counts.allowed_failures, counts.probes, counts.mismatches);
  return counts.mismatches == 0 && counts.documents > 0 ? 0 : 1;
}
