/*
 * Reads resolv.conf files line by line and classifies the nameservers found. The two readers open
 * the file independently, and a file that cannot be opened gives an empty list or false.
 */
#include "core/src/resolvers/nameservers.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "kuvo-common/unicode.h"

namespace kuvocore {

std::vector<ResolverAddress> read_nameservers(const std::filesystem::path& path) {
  std::vector<ResolverAddress> found;
  std::ifstream file(path);
  std::string line;
  while (file && std::getline(file, line)) {
    const std::string_view trimmed = kuvo_common::trim_unicode_space(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
    std::istringstream words{std::string(trimmed)};
    std::string keyword, address;
    // The keyword must match exactly, letter case included; further words after the address are
    // ignored.
    if (!(words >> keyword) || keyword != "nameserver" || !(words >> address)) continue;
    if (auto parsed = parse_resolver_address(address)) found.push_back(*parsed);
  }
  return found;
}

bool managed_by_resolved(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  while (file && std::getline(file, line)) {
    const std::string_view trimmed = kuvo_common::trim_unicode_space(line);
    // A blank line ends the leading comments just as a setting does, so a mention further down
    // does not count.
    if (trimmed.empty() || trimmed.front() != '#') return false;
    if (trimmed.find("systemd-resolved") != std::string_view::npos) return true;
  }
  return false;
}

bool is_local_stub(const std::vector<ResolverAddress>& nameservers) {
  // all_of is true for an empty list, hence the separate test.
  return !nameservers.empty() && std::ranges::all_of(nameservers, is_loopback);
}

}  // namespace kuvocore
