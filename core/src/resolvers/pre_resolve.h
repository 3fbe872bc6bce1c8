#pragma once
// The node's and the CDN host's addresses written into the proxy outbound before the
// engine starts, so that the engine need not resolve them through a tunnel not yet up.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace kuvocore {

// `cdn.address` from `cdn.host`, and `server` from a named server (the name moving to
// `tls.server_name` unless one is there); an unresolved name is logged and left.
void pre_resolve_outbound(nlohmann::json& outbound,
                          const std::function<std::string(const std::string&)>& resolve);

}  // namespace kuvocore
