/*
 * Turns the nameserver lines of a resolv.conf into socket addresses, in file order. Lines that do
 * not parse are skipped, and when nothing is left the fallback resolver goes in, so callers get a
 * non-empty list.
 */
#include "kuvo-engine/intake/system_resolvers.h"

#include "kuvo-engine/intake/text_lines.h"

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "kuvo-common/unicode.h"
#include "kuvo-net/dns/server_addr.h"
#include "kuvo/settings.h"

namespace kuvoengine {
namespace {

constexpr std::string_view kNameserver = "nameserver ";

}  // namespace

kuvo_common::SocketAddr fallback_system_resolver() {
  // Parsed once, on first use; a setting that is not an address yields 127.0.0.1.
  static const kuvo_common::SocketAddr fallback = [] {
    const auto ip = kuvo_common::IpAddr::parse(kuvo::settings::fallback_system_resolver);
    return kuvo_common::SocketAddr{ip.value_or(kuvo_common::IpAddr::v4(127, 0, 0, 1)), kuvo_common::kDnsPort};
  }();
  return fallback;
}

std::vector<kuvo_common::SocketAddr> read_system_resolvers(const std::filesystem::path& resolv_conf) {
  std::vector<kuvo_common::SocketAddr> servers;
  for_each_line(read_utf8_file(resolv_conf), [&](std::string_view line) {
    line = kuvo_common::trim_unicode_space(line);
    // Trimming has already cut the blank from a bare "nameserver", so that line fails here. A tab
    // after the word does not match either.
    if (line.size() <= 10 || !line.starts_with(kNameserver)) return;
    const auto server = kuvo_net::dns::parse_dns_server_addr(
        kuvo_common::trim_unicode_space(line.substr(kNameserver.size())));
    if (server) servers.push_back(*server);
  });
  if (servers.empty()) servers.push_back(fallback_system_resolver());
  return servers;
}

}  // namespace kuvoengine
