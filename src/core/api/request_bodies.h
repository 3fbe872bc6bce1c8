#pragma once
// The JSON bodies of the account server's POST requests. Keys come out in ascending byte
// order; "hw" is the hardware id list (empty once a heartbeat reply acknowledged it).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo_client {

// The client kind the server knows this program by.
inline constexpr int kClientKind = 4;
inline constexpr std::string_view kPlatform = "linux";

using HardwareIds = std::vector<std::string>;

std::string register_free_body(std::string_view billing_country, std::string_view device_id,
                               const HardwareIds& hw);
std::string register_body(std::string_view invite_code, std::string_view device_id,
                          std::string_view billing_country, const HardwareIds& hw);
std::string auth_body(std::string_view account, std::string_view device_id, const HardwareIds& hw);
std::string heartbeat_body(std::string_view account, std::string_view device_id, const HardwareIds& hw);
std::string offline_body(std::string_view account, std::string_view device_id);
std::string billing_body(std::string_view account, std::string_view billing_country);
// Deltas below 1 MB are sent as 0.
std::string usage_body(std::string_view account, std::string_view device_id, std::int64_t delta_normal_mb,
                       std::int64_t delta_whitelist_mb);
std::string delete_body(std::string_view account);

}  // namespace kuvo_client
