/*
 * Searches the proxy environment variables for the first one whose host is this machine. Each
 * value is cut down to its host and port, and the host is then compared with the loopback names
 * and addresses. The lookup is passed in, so a caller can search something other than the process
 * environment.
 */
#include "core/src/engine_run/local_proxy.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include "core/src/connect/unique_list.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-common/unicode.h"

namespace kuvocore::connect {

namespace {

constexpr std::array<const char*, 6> kProxyVariables = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                                        "HTTP_PROXY",  "all_proxy",   "ALL_PROXY"};

// "http://u:p@127.0.0.1:3128/" → "127.0.0.1:3128".
std::string_view authority_of(std::string_view value) {
  if (const std::size_t scheme = value.find("://"); scheme != std::string_view::npos) {
    value.remove_prefix(scheme + 3);
  }
  // The path goes before the search for '@', so an '@' inside a path cannot be mistaken for the
  // end of the credentials.
  value = value.substr(0, value.find('/'));
  // The last '@' counts, so a password that contains one is still dropped whole.
  if (const std::size_t at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
  return kuvo_common::trim_unicode_space(value);
}

bool is_local_host(std::string_view authority) {
  // Cuts the port at the last colon: "[::1]:3128" gives "[::1]", and the loops below leave "::1".
  std::string_view host = authority.substr(0, authority.rfind(':'));
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (equal_ignoring_ascii_case(host, "localhost")) return true;
  const auto ip = kuvo_common::IpAddr::parse(host);
  if (!ip) return false;
  if (ip->is_v4()) return ip->v4_value() >> 24 == 127;
  return *ip == kuvo_common::IpAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> find_local_proxy(const EnvLookup& env) {
  for (const char* name : kProxyVariables) {
    const auto value = env(name);
    if (!value || !kuvo_common::is_valid_utf8(*value)) continue;
    const std::string_view authority = authority_of(*value);
    if (is_local_host(authority)) return std::string(authority);
  }
  return std::nullopt;
}

}  // namespace kuvocore::connect
