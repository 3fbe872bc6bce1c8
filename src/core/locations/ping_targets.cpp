/*
 * Slices share links into probe targets and reads the measured values out of the service's JSON
 * answer. Both link parsers cut the fragment off first, so a '?', '&' or ':' in the text after '#'
 * cannot be taken for link syntax. Unreadable input ends in a fallback value rather than an error:
 * an empty string, port 443 or -1.
 */
#include "src/core/locations/ping_targets.h"

#include <fmt/format.h>

#include <charconv>

#include "src/core/text/trim.h"

namespace kuvo_client {
namespace {

std::string_view before_fragment(std::string_view link) { return link.substr(0, link.find('#')); }

// std::from_chars takes no plus sign, so one is removed first, and the whole text has to be
// digits. "8443" gives 8443 and "+80" gives 80, while "", "80x" and "70000" give 443.
std::uint16_t read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > 65535) return 443;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string link_query_param(std::string_view link, std::string_view name) {
  link = before_fragment(link);
  const auto question = link.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = link.substr(question + 1);
  // The first part with the name wins, even with an empty value: in "?a=1&sni=b&sni=c", `sni` is
  // "b". Values are returned without percent-decoding.
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const auto equals = part.find('=');
    if (part.substr(0, equals) == name)
      return equals == std::string_view::npos ? std::string()
                                              : std::string(trim_white_space(part.substr(equals + 1)));
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

HostPort link_host_port(std::string_view link) {
  link = before_fragment(link);
  if (const auto scheme = link.find("://"); scheme != std::string_view::npos) link.remove_prefix(scheme + 3);
  std::string_view authority = link.substr(0, link.find_first_of("/?"));
  // The last '@' ends the user part, so an '@' inside that part does not cut the host wrongly.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  HostPort out;
  std::string_view host = authority;
  // Splitting at the last colon keeps the colons of a bracketed address: "[::1]:8443" gives port
  // 8443 and, once the brackets are stripped below, host "::1".
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    out.port = read_port(authority.substr(colon + 1));
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  out.host = std::string(host);
  return out;
}

std::optional<std::string> ping_target(std::string_view link) {
  if (trim_white_space(link).empty()) return std::nullopt;
  if (const std::string cdn = link_query_param(link, "cdn"); !cdn.empty())
    return fmt::format("{}:443/{}", cdn, cdn);
  const HostPort where = link_host_port(link);
  return fmt::format("{}:{}/{}", where.host, where.port, link_query_param(link, "sni"));
}

std::vector<std::int64_t> ping_values(const nlohmann::json& result, const std::string& error,
                                      std::size_t count) {
  std::vector<std::int64_t> values;
  if (error.empty() && result.is_object()) {
    const auto ms = result.find("ms");
    if (ms != result.end() && ms->is_array()) {
      for (const auto& value : *ms) {
        // Tested before the signed case because is_number_integer() is true for unsigned values
        // too. A number above INT64_MAX becomes -1 here instead of wrapping to some other
        // negative. Unusable elements are replaced, not skipped, to keep the positions.
        if (value.is_number_unsigned())
          values.push_back(value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                               ? -1
                               : static_cast<std::int64_t>(value.get<std::uint64_t>()));
        else if (value.is_number_integer())
          values.push_back(value.get<std::int64_t>());
        else
          values.push_back(-1);
      }
    }
  }
  // Only ever lengthens: [20, "x"] with a count of 3 gives [20, -1, -1], and surplus values are
  // left in place.
  if (values.size() < count) values.resize(count, -1);
  return values;
}

}  // namespace kuvo_client
