/*
 * Turns a proxy outbound in JSON into either the socket address and TLS name to probe or a reason
 * text. The type is checked first, then a "cdn" object takes precedence over the node's own
 * "server". An address counts only if it parses as an IP literal, since nothing is resolved here.
 */
#include "core/src/diagnostics/probe_target.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/src/diagnostics/diagnostics_texts.h"

namespace kuvocore::diagnostics {
namespace {

constexpr std::uint16_t kTlsPort = 443;
constexpr std::array<std::string_view, 3> kProbedTypes = {"trojan", "naive", "vless"};

std::string text_member(const nlohmann::json& object, std::string_view name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A port only when it fits one: anything else would wrap into another port.
std::uint16_t port_member(const nlohmann::json& outbound) {
  const auto found = outbound.find("server_port");
  if (found == outbound.end() || !found->is_number_integer()) return kTlsPort;
  // Signed and unsigned values are read apart, so each is range-checked before it is narrowed: -1
  // and 73979 both give 443, where a bare cast of 73979 would give 8443.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value <= std::numeric_limits<std::uint16_t>::max() ? static_cast<std::uint16_t>(value) : kTlsPort;
  }
  const auto value = found->get<std::int64_t>();
  return value >= 0 && value <= std::numeric_limits<std::uint16_t>::max() ? static_cast<std::uint16_t>(value)
                                                                          : kTlsPort;
}

std::string node_server_name(const nlohmann::json& outbound) {
  const auto tls = outbound.find("tls");
  if (tls != outbound.end() && tls->is_object()) {
    const auto name = tls->find("server_name");
    if (name != tls->end() && name->is_string()) return name->get<std::string>();
  }
  // Without a usable TLS name the text of "server" stands in, so the name may be an IP literal.
  return text_member(outbound, "server");
}

}  // namespace

ProbeTarget choose_probe_target(const nlohmann::json& outbound) {
  if (!outbound.is_object()) return fmt::format(fmt::runtime(kOverUdp), "");
  const std::string type = text_member(outbound, "type");
  if (std::ranges::find(kProbedTypes, type) == kProbedTypes.end())
    return fmt::format(fmt::runtime(kOverUdp), type);

  const auto cdn = outbound.find("cdn");
  if (cdn != outbound.end() && cdn->is_object()) {
    const auto ip = kuvo_common::IpAddr::parse(text_member(*cdn, "address"));
    if (!ip) return std::string(kCdnUnresolved);
    // The front is reached on 443 whatever "server_port" says. Its name comes from "host" alone
    // and stays empty without it, with no fallback to "server".
    return ProbeAddress{.address = {*ip, kTlsPort}, .server_name = text_member(*cdn, "host")};
  }
  const auto ip = kuvo_common::IpAddr::parse(text_member(outbound, "server"));
  if (!ip) return std::string(kNodeUnresolved);
  return ProbeAddress{.address = {*ip, port_member(outbound)}, .server_name = node_server_name(outbound)};
}

}  // namespace kuvocore::diagnostics
