#pragma once
// Whether a tunnel can come up: the client as root, the client with CAP_NET_ADMIN in
// effect, or kuvocore beside it holding CAP_NET_ADMIN among its permitted file
// capabilities (the capabilities belong on the service, not on a GUI). Without any of
// them start-up writes one warning line and goes on.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kuvo_client {

// The rest of the first line of `status` that begins with `key`, trimmed.
std::optional<std::string> status_field(std::string_view status, std::string_view key);
// status_field over /proc/self/status; none when it cannot be read.
std::optional<std::string> read_status_field(std::string_view key);

// Root or CAP_NET_ADMIN in effect by /proc/self/status fields.
bool status_allows_tunnel(const std::optional<std::string>& uid_field,
                          const std::optional<std::string>& cap_eff_field);
// CAP_NET_ADMIN among the file's permitted capabilities.
bool file_has_net_admin(const std::filesystem::path& program);

// The warning, naming the service's file shell-quoted.
std::string rights_warning(const std::filesystem::path& service);

// The whole check of start-up: the warning line unless KUVO_NO_ELEVATE is set or a
// way to the rights exists.
void check_tunnel_rights(const std::filesystem::path& service);

}  // namespace kuvo_client
