/*
 * Turns the outbounds, route and DNS sections of a config into the parts of an instance, stopping
 * at the first error. Planning gives each outbound a position in the handler vector, and the route
 * and DNS steps then resolve tags to those positions, so handlers must not be reordered or removed
 * afterwards. A node's text values are decoded and checked before its handler is made. The
 * handlers move into the result last, because the DNS step still reads them.
 */
#include "kuvo-core/build/build.h"

#include "kuvo-core/build/dns_build.h"
#include "kuvo-core/build/outbound_choice.h"
#include "kuvo-core/build/route_compile.h"

#include <algorithm>
#include <limits>

#include "kuvo-common/base64.h"
#include "kuvo-common/log.h"
#include "kuvo-common/unicode.h"

namespace kuvo_core {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_transport::Hysteria2Settings;
using kuvo_transport::NaiveSettings;

namespace {

constexpr kuvo_common::Logger kLog{"kuvo_core::build"};

constexpr std::uint16_t kDefaultNodePort = 443;
constexpr std::uint16_t kCdnEdgePort = 443;
constexpr std::size_t kKeyBytes = 32;
constexpr std::string_view kDirectTag = "direct";

// The whole text must be the address: IPv4 first, then IPv6.
std::optional<IpAddr> parse_node_address(std::string_view text) {
  if (auto v4 = IpAddr::parse_v4(text)) return v4;
  return IpAddr::parse_v6(text);
}

EngineError name_not_resolved(std::string_view server) {
  return EngineError::config(
      fmt::format("адрес ноды «{}» — имя; его должен разрешить клиент до подъёма", server));
}

// Only A to Z are folded. Other bytes must match exactly, and texts of different lengths are
// unequal.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

template <std::size_t N>
std::array<std::uint8_t, N> to_array(const std::vector<std::uint8_t>& bytes) {
  // The vector must hold at least N bytes, since copy_n does not check. The callers compare the
  // size with kKeyBytes first.
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

// Key and pin share this decoding, and the two text parameters let each report its own message.
// wrong_length is a format string whose {} receives 32; it is not known at compile time, hence
// fmt::runtime.
EngineResult<std::array<std::uint8_t, kKeyBytes>> decode_reality_value(const std::string& text,
                                                                       std::string_view unreadable,
                                                                       std::string_view wrong_length) {
  const auto bytes = decode_reality_base64(text);
  if (!bytes) return std::unexpected(EngineError::config(std::string(unreadable)));
  if (bytes->size() != kKeyBytes) {
    return std::unexpected(EngineError::config(fmt::format(fmt::runtime(wrong_length), kKeyBytes)));
  }
  return to_array<kKeyBytes>(*bytes);
}

EngineResult<kuvo_transport::CdnChannelSettings> cdn_settings(const config::CdnSettings& cdn) {
  const auto edge = parse_node_address(cdn.address);
  if (!edge) return std::unexpected(EngineError::config("cdn: адрес CDN должен быть уже разрешён"));
  const std::string_view key_text = kuvo_common::trim_unicode_space(cdn.key);
  // The alphabets are tried one after the other, each on the whole trimmed key. REALITY values
  // differ: they go through a single decoder call that takes either alphabet.
  auto key = kuvo_common::decode_base64_unpadded(key_text, kuvo_common::Base64Alphabet::Standard);
  if (!key) key = kuvo_common::decode_base64_unpadded(key_text, kuvo_common::Base64Alphabet::UrlSafe);
  if (!key) return std::unexpected(EngineError::config("cdn: ключ ноды не разбирается"));
  if (key->size() != kKeyBytes)
    return std::unexpected(EngineError::config("cdn: в ключе ноды должно быть 32 байта"));

  kuvo_transport::CdnChannelSettings settings;
  // The edge port is fixed; the outbound's own server_port goes into the node address only.
  settings.edge = SocketAddr{*edge, kCdnEdgePort};
  settings.host = cdn.host;
  settings.prefix = cdn.prefix;
  settings.node_key = to_array<kKeyBytes>(*key);
  settings.header_mode = cdn.up == "h";
  return settings;
}

kuvo_transport::UotSetting uot_setting(const std::optional<config::UdpOverTcp>& value) {
  kuvo_transport::UotSetting uot;
  // Without a value the setting keeps the defaults of UotSetting. The object form also keeps the
  // default version when it names none, while an explicit version 0 becomes 1.
  if (!value) return uot;
  if (const auto* flag = std::get_if<config::UdpOverTcpFlag>(&*value)) {
    uot.enabled = flag->enabled;
    return uot;
  }
  const auto& object = std::get<config::UdpOverTcpObject>(*value);
  uot.enabled = object.enabled;
  if (object.version) uot.version = *object.version == 0 ? 1 : *object.version;
  return uot;
}

// A missing limit becomes 0, and a product too large for 64 bits becomes the largest value.
// Dividing the maximum first detects this without performing the multiplication that would wrap.
std::uint64_t mbps_to_rate(std::optional<std::uint64_t> mbps) {
  if (!mbps) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (*mbps > kMax / kuvo_transport::kBytesPerSecondPerMbps) return kMax;
  return *mbps * kuvo_transport::kBytesPerSecondPerMbps;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_reality_base64(std::string_view text) {
  return kuvo_common::decode_base64(text, kuvo_common::Base64Alphabet::Either,
                                    kuvo_common::Base64Strictness::Lenient);
}

std::uint64_t padding_seed(std::chrono::system_clock::time_point now) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (since_epoch < 0) return kuvo_transport::kPreEpochSeed;
  // Setting the lowest bit keeps the seed from being zero, even at the epoch itself; a count of
  // 1000 becomes 1001.
  return static_cast<std::uint64_t>(since_epoch) | 1;
}

EngineResult<NaiveSettings> naive_settings(const config::Outbound& outbound) {
  if (!outbound.server) return std::unexpected(EngineError::config("у naive нет адреса ноды"));
  const std::string& server = *outbound.server;
  const std::uint16_t port = outbound.server_port.value_or(kDefaultNodePort);

  NaiveSettings settings;
  // The CDN part is decoded before the node address because its presence decides whether a server
  // given by name is acceptable below. A bad CDN section fails the build even when the server is a
  // numeric address.
  if (outbound.cdn) {
    auto cdn = cdn_settings(*outbound.cdn);
    if (!cdn) return std::unexpected(std::move(cdn.error()));
    settings.cdn = std::move(*cdn);
  }
  if (const auto ip = parse_node_address(server)) {
    settings.node = SocketAddr{*ip, port};
  } else if (settings.cdn) {
    // The edge carries the node; the node itself is never dialled.
    settings.node = SocketAddr{IpAddr::v4(127, 0, 0, 1), port};
  } else {
    return std::unexpected(name_not_resolved(server));
  }

  // A null pointer stands for a missing TLS section, so each later use tests it before reading a
  // field.
  const config::OutboundTls* tls = outbound.tls ? &*outbound.tls : nullptr;
  if (tls && tls->reality) {
    kuvo_transport::RealityKeys keys;
    auto key = decode_reality_value(tls->reality->key, "reality: ключ не разбирается как base64",
                                    "reality: ключ должен быть {} байт");
    if (!key) return std::unexpected(std::move(key.error()));
    keys.key = *key;
    auto pin = decode_reality_value(tls->reality->pin, "reality: отпечаток не разбирается",
                                    "reality: отпечаток должен быть {} байт");
    if (!pin) return std::unexpected(std::move(pin.error()));
    keys.pin = *pin;
    // The keys are stored only after both key and pin have decoded to 32 bytes; a failure in
    // either ends the build, so REALITY is never half configured.
    settings.reality = keys;
  }

  // A missing name or password counts as empty, but the colon stays: a user "a" without a password
  // gives "a:" before encoding.
  const std::string credentials =
      fmt::format("{}:{}", outbound.username.value_or(""), outbound.password.value_or(""));
  settings.authorization =
      "Basic " + kuvo_common::encode_base64(
                     {reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()});
  // Without an explicit name the server text itself is used, which may be a numeric address.
  settings.server_name = tls && tls->server_name ? *tls->server_name : server;
  settings.insecure = tls && tls->insecure;
  settings.uot = uot_setting(outbound.udp_over_tcp);
  // The seed comes from the current time, so two builds of the same config can differ in this
  // field.
  settings.random_seed = padding_seed(std::chrono::system_clock::now());
  return settings;
}

EngineResult<Hysteria2Settings> hysteria2_settings(const config::Outbound& outbound) {
  if (!outbound.server) return std::unexpected(EngineError::config("у hysteria2 нет адреса ноды"));
  const std::string& server = *outbound.server;
  // There is no CDN route here, so a server given by name is refused in every case, unlike in
  // naive_settings.
  const auto ip = parse_node_address(server);
  if (!ip) return std::unexpected(name_not_resolved(server));

  Hysteria2Settings settings;
  settings.node = SocketAddr{*ip, outbound.server_port.value_or(kDefaultNodePort)};
  const config::OutboundTls* tls = outbound.tls ? &*outbound.tls : nullptr;
  settings.server_name = tls && tls->server_name ? *tls->server_name : server;
  settings.insecure = tls && tls->insecure;
  settings.password = outbound.password.value_or("");
  // Any other obfuscation word means none, without a message.
  if (outbound.obfs && ascii_iequals(outbound.obfs->type, "salamander")) {
    if (outbound.obfs->password.empty()) {
      return std::unexpected(EngineError::config("hysteria2: пустой пароль обфускации"));
    }
    settings.obfs_password = outbound.obfs->password;
  }
  settings.upload_rate = mbps_to_rate(outbound.up_mbps);
  settings.download_rate = mbps_to_rate(outbound.down_mbps);
  return settings;
}

EngineResult<OutboundPlan> plan_outbounds(const config::Config& config, const BuildContext& context) {
  OutboundPlan plan;
  for (const auto& outbound : config.outbounds) {
    // Each branch below appends exactly one handler or returns an error, so the size taken here is
    // the index of the new handler. A new branch must keep to this, or the tags would point to the
    // wrong outbounds.
    const std::size_t position = plan.handlers.size();
    if (outbound.type == "direct") {
      plan.handlers.emplace_back(kuvo_transport::DirectOutbound{});
    } else if (outbound.type == "reject" || outbound.type == "block") {
      plan.handlers.emplace_back(kuvo_transport::RejectOutbound{});
    } else if (outbound.type == "naive") {
      auto settings = naive_settings(outbound);
      if (!settings) return std::unexpected(std::move(settings.error()));
      auto handler = node_handler(*settings, context);
      if (!handler) return std::unexpected(std::move(handler.error()));
      plan.handlers.push_back(std::move(*handler));
      // The settings are moved into the node list only here, because node_handler reads them just
      // above.
      plan.nodes.push_back({position, outbound.tag, std::move(*settings)});
    } else if (outbound.type == "hysteria2") {
      auto settings = hysteria2_settings(outbound);
      if (!settings) return std::unexpected(std::move(settings.error()));
      auto handler = node_handler(*settings, context);
      if (!handler) return std::unexpected(std::move(handler.error()));
      plan.handlers.push_back(std::move(*handler));
      plan.nodes.push_back({position, outbound.tag, std::move(*settings)});
    } else {
      // An unsupported outbound keeps its slot and its tag as a reject handler. Rules that name it
      // can still be resolved to a position.
      kLog.warn("аутбаунд «{}» не поддерживается, отмечен как отказ", outbound.type);
      plan.handlers.emplace_back(kuvo_transport::RejectOutbound{});
    }
    // When a tag repeats, the earlier handler stays in the vector with no tag leading to it.
    // Removing it would shift the positions already recorded for others.
    plan.positions.insert_or_assign(outbound.tag, position);
  }
  // Any outbound tagged "direct" suppresses the implicit one, whatever its type. Otherwise the map
  // entry is made before the handler is appended, so the size is its index: after two outbounds,
  // it gets position 2.
  if (!plan.positions.contains(std::string(kDirectTag))) {
    plan.positions.emplace(kDirectTag, plan.handlers.size());
    plan.handlers.emplace_back(kuvo_transport::DirectOutbound{});
  }
  return plan;
}

EngineResult<InstanceParts> build_instance(const std::shared_ptr<const config::Config>& config,
                                           const std::shared_ptr<const BuildContext>& context) {
  auto plan = plan_outbounds(*config, *context);
  if (!plan) return std::unexpected(std::move(plan.error()));

  // Rule-set files only warn; the table lives while the rules are compiled.
  const RuleSetTable rule_sets = load_rule_sets(config->route.rule_set);
  // This needs the finished plan, whose map already includes the implicit direct outbound, so a
  // rule may name it even if the document never declares it.
  auto route = compile_route(config->route, rule_sets, plan->positions);
  if (!route) return std::unexpected(std::move(route.error()));

  // The remote resolver keeps a copy of its detour's handler: a node outbound's client
  // must be in its handler before this step.
  auto dns = build_dns(*config, *context, plan->handlers, plan->positions, rule_sets);
  if (!dns) return std::unexpected(std::move(dns.error()));

  InstanceParts parts;
  // Moving the handlers any earlier would leave build_dns with an empty vector.
  parts.outbounds = std::move(plan->handlers);
  parts.router = std::make_shared<const kuvo_net::Router>(std::move(route->router));
  parts.sniffing = route->sniffing;
  parts.dns = std::move(*dns);
  return parts;
}

}  // namespace kuvo_core
