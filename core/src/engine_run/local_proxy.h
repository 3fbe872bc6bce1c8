#pragma once
// A proxy on this machine named by the proxy environment variables would carry the
// applications' traffic around the tunnel; the client warns about it.
#include <functional>
#include <optional>
#include <string>

namespace kuvocore::connect {

// The value of an environment variable, nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

std::optional<std::string> process_env(const char* name);

// The host-and-port text of the first proxy variable (https_proxy, HTTPS_PROXY,
// http_proxy, HTTP_PROXY, all_proxy, ALL_PROXY) that names localhost, 127.x.x.x or
// ::1; user and password are left out. Nothing when none does.
std::optional<std::string> find_local_proxy(const EnvLookup& env = process_env);

}  // namespace kuvocore::connect
