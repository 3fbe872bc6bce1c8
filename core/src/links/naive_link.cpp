#include <cstdlib>

#include "core/src/links/link_params.h"
#include "core/src/links/link_texts.h"
#include "core/src/links/node_outbounds.h"
#include "core/src/links/share_link.h"

namespace kuvocore {
namespace {

constexpr std::int64_t kDefaultPort = 443;
constexpr std::int64_t kUdpOverTcpVersion = 2;
constexpr std::int64_t kInsecureConcurrency = 2;  // parallel connections to the node when not over QUIC

// A user who sets KUVO_NO_UOT=1 keeps UDP off the TCP tunnel whatever the link says.
bool udp_over_tcp_disabled() {
  const char* value = std::getenv("KUVO_NO_UOT");
  // Only the exact text "1" counts; "true" or " 1" leaves the link in charge. The variable is read
  // anew for each link that asks for UDP over TCP.
  return value != nullptr && std::string_view(value) == "1";
}

// The address part behind the scheme; a link that only mentions "naive" is read whole.
std::string_view naive_address(std::string_view link) {
  for (const std::string_view scheme : {"naive+https://", "naive://"}) {
    if (starts_with_ignoring_ascii_case(link, scheme)) return link.substr(scheme.size());
  }
  return link;
}

}  // namespace

std::expected<ParsedLink, LinkError> parse_naive_link(std::string_view link) {
  const auto without_fragment = strip_fragment(link);
  // Must come before the address is cut: naive_address does not know this scheme and would hand it
  // on whole, to be read as a host.
  if (starts_with_ignoring_ascii_case(without_fragment, "naive+quic://"))
    return std::unexpected(LinkError{std::string(link_texts::kNaiveQuic)});
  const auto url = parse_url("https://" + std::string(naive_address(without_fragment)));
  if (!url) return std::unexpected(url.error());

  ParsedLink out{{"type", "naive"},           {"tag", "proxy"},
                 {"server", url->host},       {"server_port", port_or(*url, kDefaultPort)},
                 {"username", url->username}, {"password", url->password.value_or("")}};

  auto sni = trimmed_param(*url, "sni");
  ParsedLink tls{{"enabled", true}, {"server_name", sni.empty() ? url->host : std::move(sni)}};
  auto reality_key = base64_param(*url, "rk");
  auto reality_pin = base64_param(*url, "rp");
  // The two values only work as a pair; one alone is dropped without an error, unlike an
  // incomplete cdn below.
  if (!reality_key.empty() && !reality_pin.empty()) {
    tls["reality"] = {{"key", std::move(reality_key)}, {"pin", std::move(reality_pin)}};
  }
  out["tls"] = std::move(tls);

  if (auto cdn_host = trimmed_param(*url, "cdn"); !cdn_host.empty()) {
    auto prefix = trimmed_param(*url, "cdnp");
    auto key = base64_param(*url, "cdnk");
    // Both were trimmed, so "cdnk=+" decodes to a blank and counts as missing. cdnup may stay
    // empty.
    if (prefix.empty() || key.empty())
      return std::unexpected(LinkError{std::string(link_texts::kCdnIncomplete)});
    out["cdn"] = {{"host", std::move(cdn_host)},
                  {"address", ""},
                  {"prefix", std::move(prefix)},
                  {"key", std::move(key)},
                  {"up", trimmed_param(*url, "cdnup")}};
  }

  if (param_flag(query_param(*url, "uot")) && !udp_over_tcp_disabled()) {
    out["udp_over_tcp"] = {{"enabled", true}, {"version", kUdpOverTcpVersion}};
  }
  if (param_flag(query_param(*url, "quic"))) {
    out["quic"] = true;
  } else {
    out["insecure_concurrency"] = kInsecureConcurrency;
  }
  if (auto congestion = query_param(*url, "quic_congestion_control"); !congestion.empty()) {
    out["quic_congestion_control"] = std::move(congestion);
  }
  return out;
}

}  // namespace kuvocore
