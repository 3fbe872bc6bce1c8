/*
 * Replaces host names in the engine's outbound JSON with addresses, in place, by calling the given
 * `resolve`. The CDN host and the server are handled independently, so a failure of the first does
 * not stop the second. Fields of an unexpected type are left alone.
 */
#include "core/src/resolvers/pre_resolve.h"

#include <arpa/inet.h>

#include "core/src/log/service_log.h"
#include "core/src/resolvers/resolver_address.h"
#include "core/src/resolvers/resolver_texts.h"

namespace kuvocore {
namespace {

bool is_ip_text(const std::string& text) { return parse_resolver_address(text).has_value(); }

}  // namespace

void pre_resolve_outbound(nlohmann::json& outbound,
                          const std::function<std::string(const std::string&)>& resolve) {
  if (!outbound.is_object()) return;
  if (const auto cdn = outbound.find("cdn"); cdn != outbound.end() && cdn->is_object()) {
    if (const auto host = cdn->find("host"); host != cdn->end() && host->is_string()) {
      const std::string name = host->get<std::string>();
      // A host that is already an address is copied without a lookup.
      const std::string address = is_ip_text(name) ? name : resolve(name);
      if (address.empty())
        log_vpn(kCdnUnresolved);
      else
        (*cdn)["address"] = address;
    }
  }
  const auto server = outbound.find("server");
  if (server == outbound.end() || !server->is_string()) return;
  const std::string name = server->get<std::string>();
  if (is_ip_text(name)) return;
  const std::string address = resolve(name);
  if (address.empty()) {
    log_vpn(kServerUnresolved);
    return;
  }
  // Once `server` holds an address, the host name would be lost to TLS, so it is kept here. A
  // missing `tls` object is not created, and an existing server_name wins.
  if (const auto tls = outbound.find("tls");
      tls != outbound.end() && tls->is_object() && !tls->contains("server_name"))
    (*tls)["server_name"] = name;
  outbound["server"] = address;
}

}  // namespace kuvocore
