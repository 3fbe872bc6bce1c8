#include "core/src/links/share_link.h"

#include <array>

#include "core/src/links/link_params.h"
#include "core/src/links/link_texts.h"
#include "core/src/links/node_outbounds.h"
#include "core/src/links/url_parse.h"
#include "kuvo-common/envelope/envelope.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-common/unicode.h"
#include "kuvo-common/unicode_case.h"

namespace kuvocore {
namespace {

enum class NodeKind { vless, hysteria2, hysteria };

struct Scheme {
  std::string_view prefix;
  NodeKind kind;
};

// First match wins; prefixes compare in any letter case.
constexpr std::array kSchemes{
    Scheme{"vless://", NodeKind::vless},
    Scheme{"hy2://", NodeKind::hysteria2},
    Scheme{"hysteria2://", NodeKind::hysteria2},
    Scheme{"hysteria://", NodeKind::hysteria},
};

LinkError unsupported() { return LinkError{std::string(link_texts::kUnsupportedScheme)}; }

std::expected<ParsedLink, LinkError> parse_node_link(std::string_view link, const Scheme& scheme) {
  const auto address = strip_fragment(link).substr(scheme.prefix.size());
  const auto url = parse_url("https://" + std::string(address));
  if (!url) return std::unexpected(url.error());
  switch (scheme.kind) {
    case NodeKind::vless: return vless_outbound(*url);
    case NodeKind::hysteria2: return hysteria2_outbound(*url);
    case NodeKind::hysteria: return hysteria_outbound(*url);
  }
  return std::unexpected(unsupported());
}

bool is_ip_literal(std::string_view text) { return kuvo_common::IpAddr::parse(text).has_value(); }

// A fragment that is a bare IP address pins the node to it: the host name moves into
// the TLS server name (unless one is set) and the address becomes the server. Any
// other fragment is only the node's display name.
void pin_address(ParsedLink& outbound, std::string_view link) {
  const auto hash = link.find('#');
  if (hash == std::string_view::npos) return;
  const auto address = kuvo_common::trim_unicode_space(link.substr(hash + 1));
  if (!is_ip_literal(address)) return;

  const auto server = outbound.find("server");
  if (server == outbound.end() || !server->is_string()) return;
  const auto host = server->get<std::string>();
  if (host.empty() || is_ip_literal(host)) return;

  const auto tls = outbound.find("tls");
  if (tls == outbound.end() || !tls->is_object()) return;
  const auto enabled = tls->find("enabled");
  if (enabled == tls->end() || *enabled != true) return;

  const auto name = tls->find("server_name");
  if (name == tls->end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    (*tls)["server_name"] = host;
  }
  *server = std::string(address);
}

}  // namespace

std::string_view strip_fragment(std::string_view link) { return link.substr(0, link.find('#')); }

std::expected<ParsedLink, LinkError> parse_share_link(std::string_view text) {
  std::string link(kuvo_common::trim_unicode_space(text));
  // Only a whole link is ever opened, and only once: an envelope found inside an
  // envelope is read as a link and fails as one.
  if (link.starts_with(kuvo_common::kEnvelopePrefix)) {
    auto opened = kuvo_common::open_envelope(link);
    if (!opened) return std::unexpected(LinkError{std::string(opened.error().text())});
    link = kuvo_common::trim_unicode_space(*opened);
  }

  std::expected<ParsedLink, LinkError> outbound = std::unexpected(unsupported());
  const Scheme* scheme = nullptr;
  for (const auto& candidate : kSchemes) {
    if (starts_with_ignoring_ascii_case(link, candidate.prefix)) {
      scheme = &candidate;
      break;
    }
  }
  if (scheme != nullptr) {
    outbound = parse_node_link(link, *scheme);
  } else if (kuvo_common::to_lower_unicode(link).find("naive") != std::string::npos) {
    outbound = parse_naive_link(link);
  }
  if (outbound) pin_address(*outbound, link);
  return outbound;
}

}  // namespace kuvocore
