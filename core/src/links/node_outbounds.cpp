/*
 * Builds the outbound JSON for vless, hysteria2 and hysteria nodes from an already parsed URL.
 * Each builder starts from the same base object, tagged "proxy", and adds the fields its
 * parameters call for. Only vless can fail, on a transport it does not carry; the other two fall
 * back to defaults or leave a field out.
 */
#include "core/src/links/node_outbounds.h"

#include <fmt/format.h>

#include "core/src/links/link_params.h"
#include "core/src/links/link_texts.h"
#include "core/src/links/signed_decimal.h"
#include "kuvo-common/unicode_case.h"

namespace kuvocore {
namespace {

constexpr std::int64_t kDefaultPort = 443;
constexpr std::int64_t kVlessDefaultPort = 0;  // no silent 443 for vless
constexpr std::int64_t kDefaultUpMbps = 20;
constexpr std::int64_t kDefaultDownMbps = 100;

// A rate parameter; the default also stands in for zero. Negative rates stay.
std::int64_t rate_or(const std::string& text, std::int64_t fallback) {
  const auto value = parse_signed_decimal(text);
  // Text that is no number, or one beyond 64 bits, also takes the default: "x" as the down rate
  // gives 100, "-5" stays -5.
  return !value || *value == 0 ? fallback : *value;
}

ParsedLink base_outbound(std::string_view type, const ParsedUrl& url, std::int64_t port) {
  return ParsedLink{{"type", type}, {"tag", "proxy"}, {"server", url.host}, {"server_port", port}};
}

// Keeps empty pieces, so n commas give n + 1 entries: "h3,,x" becomes "h3", "", "x", and ","
// becomes two empty strings.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    const auto comma = text.find(',');
    pieces.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::int64_t port_or(const ParsedUrl& url, std::int64_t fallback) {
  // A port too large for 64 bits reads as no number: 99999999999999999999 gives the fallback,
  // while 99999 goes through as it is.
  return parse_signed_decimal(url.port).value_or(fallback);
}

std::expected<ParsedLink, LinkError> vless_outbound(const ParsedUrl& url) {
  ParsedLink out = base_outbound("vless", url, port_or(url, kVlessDefaultPort));
  out["uuid"] = url.username;
  out["packet_encoding"] = "xudp";
  if (auto flow = query_param(url, "flow"); !flow.empty()) out["flow"] = std::move(flow);

  // Lower-cased for the comparison, and the error shows this form: "GRPC" is reported as "grpc".
  const auto transport = kuvo_common::to_lower_unicode(query_param(url, "type"));
  if (!transport.empty() && transport != "tcp" && transport != "raw") {
    return std::unexpected(LinkError{fmt::format(fmt::runtime(link_texts::kVlessTransport), transport)});
  }

  const auto security = query_param(url, "security");
  // Compared letter for letter, unlike the transport. "none" or "TLS" gives an outbound without a
  // tls object, and pin_address leaves such a node unpinned.
  if (security != "tls" && security != "reality") return out;
  ParsedLink tls{{"enabled", true}, {"insecure", false}};
  // No fallback to the host here, unlike in the hysteria builders; pin_address adds the name when
  // it replaces the server with an address.
  if (auto sni = query_param(url, "sni"); !sni.empty()) tls["server_name"] = std::move(sni);
  if (auto fp = query_param(url, "fp"); !fp.empty()) {
    tls["browser_hello"] = {{"enabled", true}, {"fingerprint", std::move(fp)}};
  }
  if (security == "reality") {
    tls["reality"] = {
        {"enabled", true}, {"public_key", query_param(url, "pbk")}, {"short_id", query_param(url, "sid")}};
  }
  out["tls"] = std::move(tls);
  return out;
}

ParsedLink hysteria2_outbound(const ParsedUrl& url) {
  ParsedLink out = base_outbound("hysteria2", url, port_or(url, kDefaultPort));
  // "pass@host" and "user:pass@host" both carry the password; "pass:@host" too.
  out["password"] = url.password && !url.password->empty() ? *url.password : url.username;
  // Another obfs value, such as "salamander2", is ignored without an error.
  if (equals_ignoring_ascii_case(query_param(url, "obfs"), "salamander")) {
    out["obfs"] = {{"type", "salamander"}, {"password", query_param(url, "obfs-password")}};
  }
  auto sni = query_param(url, "sni");
  out["tls"] = {{"enabled", true},
                {"server_name", sni.empty() ? url.host : std::move(sni)},
                {"insecure", param_flag(query_param(url, "insecure"))}};
  return out;
}

ParsedLink hysteria_outbound(const ParsedUrl& url) {
  ParsedLink out = base_outbound("hysteria", url, port_or(url, kDefaultPort));
  out["up_mbps"] = rate_or(query_param(url, "upmbps"), kDefaultUpMbps);
  out["down_mbps"] = rate_or(query_param(url, "downmbps"), kDefaultDownMbps);
  if (auto auth = query_param(url, "auth"); !auth.empty()) out["auth_str"] = std::move(auth);
  if (auto obfs = query_param(url, "obfsParam"); !obfs.empty()) out["obfs"] = std::move(obfs);
  // For this scheme the TLS server name comes from "peer", not "sni".
  auto peer = query_param(url, "peer");
  ParsedLink tls{{"enabled", true},
                 {"server_name", peer.empty() ? url.host : std::move(peer)},
                 {"insecure", param_flag(query_param(url, "insecure"))}};
  if (const auto alpn = query_param(url, "alpn"); !alpn.empty()) tls["alpn"] = split_commas(alpn);
  out["tls"] = std::move(tls);
  return out;
}

}  // namespace kuvocore
