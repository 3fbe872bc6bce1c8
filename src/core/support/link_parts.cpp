/*
 * Picks single values out of a share link by plain text search, without decoding or validating the
 * link as a whole. Both functions first drop the fragment after "#", so a label there cannot be
 * mistaken for a parameter or a host, and they return copies that do not depend on the link's
 * storage.
 */
#include "src/core/support/link_parts.h"

namespace kuvo_client {
namespace {
constexpr std::uint16_t kDefaultPort = 443;
constexpr std::string_view kBlank = " \t\r\n\f\v";

std::string_view trim(std::string_view text) {
  const auto start = text.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlank) - start + 1);
}
}  // namespace

std::string link_query_param(std::string_view link, std::string_view name) {
  link = link.substr(0, link.find('#'));
  const auto question = link.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view rest = link.substr(question + 1);
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const auto equals = part.find('=');
    if (part.substr(0, equals) == name)
      return std::string(
          trim(equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1)));
    if (amp == std::string_view::npos) return {};
    rest.remove_prefix(amp + 1);
  }
}

std::pair<std::string, std::uint16_t> link_host_port(std::string_view link) {
  link = link.substr(0, link.find('#'));
  if (const auto scheme = link.find("://"); scheme != std::string_view::npos) link.remove_prefix(scheme + 3);
  std::string_view authority = link.substr(0, link.find_first_of("/?"));
  // The last "@" is used, so user information that itself holds an "@" stays out of the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto unbracket = [](std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return std::string(host);
  };
  // The last colon parts the port, which keeps the colons of a bracketed IPv6 host:
  // "[2001:db8::1]:8443" gives "2001:db8::1" and 8443.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {unbracket(authority), kDefaultPort};
  std::string_view port_text = authority.substr(colon + 1);
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  std::uint32_t port = 0;
  bool usable = !port_text.empty();
  for (char c : port_text) {
    // Testing the size before each further digit keeps the value below 655360, so 32 bits cannot
    // overflow however long the text is. The last digit is covered by the check after the loop.
    if (c < '0' || c > '9' || port > 65535) {
      usable = false;
      break;
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) usable = false;
  return {unbracket(authority.substr(0, colon)), usable ? static_cast<std::uint16_t>(port) : kDefaultPort};
}

}  // namespace kuvo_client
