/*
 * Answers DNS questions by policy and looks up host names for the engine itself. An application's
 * query is parsed, checked against the block predicate and the IPv6 switch, then matched to the
 * rules, which lead to an empty reply, a fake address or forward_query. forward_query and
 * resolve_host share the resolver's cache: both consult it before going upstream and store the
 * addresses that come back. The resolver, the query view and the process pointer are borrowed, so
 * they must stay alive until the awaited call finishes.
 */
#include "kuvo-net/dns/resolver.h"

#include <atomic>
#include <chrono>

#include "kuvo-common/address_list.h"
#include "kuvo-common/dns_port.h"
#include "kuvo-net/dns/texts.h"

namespace kuvo_net::dns {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IpAddr;

namespace {

// The answer's TTL for a fake address: the application asks again soon, so a
// remapped store is noticed.
constexpr std::uint32_t kFakeTtl = 1;

std::atomic<std::uint16_t> g_query_id{0};

}  // namespace

std::uint16_t next_query_id() {
  // Advance by the nanoseconds within the current second, made odd, so that ids do
  // not repeat in a short cycle.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::uint16_t step = 1;
  if (since_epoch.count() >= 0) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
    // The cast keeps the low 16 bits: 70000 ns gives 4464, made odd as 4465. An odd step is never
    // zero, so two consecutive ids always differ.
    step = static_cast<std::uint16_t>(nanos) | 1;
  }
  // Returns the value before the addition; the sum wraps at 16 bits. Relaxed order is enough
  // because no other data depends on the counter.
  return g_query_id.fetch_add(step, std::memory_order_relaxed);
}

asio::awaitable<EngineResult<Bytes>> handle_dns_query(DnsResolver& resolver, ByteView query,
                                                      std::optional<std::string> package_name,
                                                      const ProcessInfo* process) {
  auto parsed = parse_dns_question(query);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  // Refers into `parsed`, which lives in the coroutine frame and so stays valid while
  // forward_query is awaited.
  const DnsQuestion& question = *parsed;

  if (resolver.blocked && resolver.blocked(question.name))
    co_return build_dns_reply(question, kRcodeNxDomain);
  // NOERROR without records says only that this type has no data, so the application can still use
  // the name's A records; NXDOMAIN would deny the whole name.
  if (!resolver.ipv6 && question.qtype == kTypeAaaa) co_return build_dns_reply(question, kRcodeNoError);

  // The rules are written for flows, so the query is presented as a UDP flow to the DNS port whose
  // destination is the name being asked about. `package_name` is moved from here and must not be
  // read afterwards.
  FlowMeta meta{.network = Network::Udp,
                .source = std::nullopt,
                .destination = kuvo_common::parse_target_host(question.name),
                .port = kuvo_common::kDnsPort,
                .sniffed_domain = question.name,
                .package_name = std::move(package_name),
                .process = process,
                .protocol = std::string("dns"),
                .query_type = question.qtype};
  // The first matching rule wins, so the order of `rules` matters; `final_kind` applies when none
  // matches.
  DnsAction action = resolver.final_kind;
  for (const DnsRuleEntry& entry : resolver.rules) {
    if (rule_matches(entry.rule, meta)) {
      action = entry.action;
      break;
    }
  }

  if (std::holds_alternative<DnsReject>(action)) co_return build_dns_reply(question, kRcodeNoError);
  // The reject alternative has returned above, so the variant holds a server kind here.
  const DnsServerKind kind = std::get<DnsServerKind>(action);
  if (kind == DnsServerKind::Fake) {
    // Without an allocator the result is the same as a refused name: an empty NOERROR reply.
    const std::optional<IpAddr> fake = resolver.fake_ips ? resolver.fake_ips(question.name) : std::nullopt;
    // A name the store refuses is answered as a refusal.
    if (!fake) co_return build_dns_reply(question, kRcodeNoError);
    kResolverLog.debug(text::kFakeAnswerFmt, question.name, fake->to_string());
    co_return build_address_answer(question, std::span(&*fake, 1), kFakeTtl);
  }
  co_return co_await forward_query(resolver, question, query, kind);
}

asio::awaitable<EngineResult<Bytes>> forward_query(DnsResolver& resolver, const DnsQuestion& question,
                                                   ByteView query, DnsServerKind kind) {
  if (auto hit = resolver.cache->cache_lookup(question.name, question.qtype)) {
    // A hit is rebuilt from the stored addresses with the lifetime that is left, so other records
    // of the upstream answer are not in it.
    co_return build_address_answer(question, hit->addresses, hit->remaining_seconds);
  }

  // This initial error supplies the text for the fallback log line; each branch below replaces it
  // before the result is used.
  EngineResult<Bytes> answer = std::unexpected(EngineError::resolve(text::kNoRemoteResolver));
  if (kind == DnsServerKind::Remote && resolver.remote) {
    answer = co_await exchange_remote(*resolver.remote, query);
  } else if (kind == DnsServerKind::Remote) {
    kResolverLog.debug(text::kNoRemoteFallbackFmt, question.name,
                       kuvo_common::fmt_engine_error(answer.error()));
    answer = co_await exchange_network(*resolver.network, query);
    // The substitute's error, without the line below. Its answer keeps the rule's kind
    // in the summary line: the rule asked for the tunnel.
    if (!answer) co_return answer;
  } else {
    answer = co_await exchange_network(*resolver.network, query);
  }
  if (!answer) {
    kResolverLog.debug(text::kUpstreamFailedFmt, question.name, dns_server_kind_name(kind),
                       kuvo_common::fmt_engine_error(answer.error()));
    co_return answer;
  }

  const auto summary = parse_dns_answer(*answer);
  // An answer that cannot be parsed still goes back to the application unchanged; it is just
  // neither logged nor cached.
  if (!summary) co_return answer;
  kResolverLog.debug(text::kAnsweredFmt, question.name,
                     kind == DnsServerKind::Remote ? "через туннель" : "местный",
                     kuvo_common::address_list_text(summary->addresses));
  // Answers without addresses are not stored, so the same question goes upstream again next time.
  if (!summary->addresses.empty()) {
    resolver.cache->cache_insert(question.name, question.qtype, summary->addresses, summary->ttl);
  }
  co_return answer;
}

asio::awaitable<EngineResult<std::vector<IpAddr>>> resolve_host(DnsResolver& resolver,
                                                                std::string_view host) {
  if (auto v4 = IpAddr::parse_v4(host)) co_return std::vector<IpAddr>{*v4};
  if (auto v6 = IpAddr::parse_v6(host)) co_return std::vector<IpAddr>{*v6};
  // Only A entries are consulted, in line with the query below, which asks for no AAAA records.
  if (auto hit = resolver.cache->cache_lookup(host, kTypeA)) co_return std::move(hit->addresses);

  const Bytes query = build_dns_query(next_query_id(), host, kTypeA);
  auto answer = co_await exchange_network(*resolver.network, query);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto summary = parse_dns_answer(*answer);
  // Unlike forward_query, an unreadable answer is an error here, because the caller needs
  // addresses rather than message bytes.
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  if (summary->addresses.empty()) {
    co_return std::unexpected(EngineError::resolve(fmt::format(text::kNoAddressesFmt, host)));
  }
  // The insert has to come before the return, which moves the address list out of `summary`.
  resolver.cache->cache_insert(host, kTypeA, summary->addresses, summary->ttl);
  co_return std::move(summary->addresses);
}

}  // namespace kuvo_net::dns
