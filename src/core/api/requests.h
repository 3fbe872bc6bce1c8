#pragma once
// Every account-server request of the client, as run on its request thread: path,
// headers and body, the reply record, and what the thread posts. Each tries the two
// origins with fallback and logs a failure once.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/api/api_client.h"
#include "src/core/api/replies.h"

namespace kuvo_client {

struct HeartbeatResult {
  std::optional<std::string> restriction;
  std::int64_t limit = 0;
  friend bool operator==(const HeartbeatResult&, const HeartbeatResult&) = default;
};

std::expected<PublicSettings, ApiError> fetch_public_settings(ApiClient& api);
std::expected<PendingInvite, ApiError> fetch_pending_invite(ApiClient& api, std::string_view path);

std::expected<AuthResponse, ApiError> post_for_auth_reply(ApiClient& api, std::string_view path,
                                                          std::string_view body);
std::expected<AuthResponse, ApiError> register_free(ApiClient& api, std::string_view billing_country,
                                                    std::string_view device_id);
std::expected<AuthResponse, ApiError> register_with_invite(ApiClient& api, std::string_view invite_code,
                                                           std::string_view device_id,
                                                           std::string_view billing_country);
std::expected<AuthResponse, ApiError> log_in(ApiClient& api, std::string_view account,
                                             std::string_view device_id);

// Sends the hardware id until a reply acknowledged it (for the rest of the process).
std::expected<HeartbeatResult, ApiError> send_heartbeat(ApiClient& api, std::string_view account,
                                                        std::string_view device_id);
// Their outcome is dropped.
void send_offline_heartbeat(ApiClient& api, std::string_view account, std::string_view device_id);
void send_billing_country(ApiClient& api, std::string_view account, std::string_view billing_country);
std::expected<void, ApiError> report_usage(ApiClient& api, std::string_view account,
                                           std::string_view device_id, std::int64_t delta_normal_mb,
                                           std::int64_t delta_whitelist_mb);
std::expected<void, ApiError> delete_account(ApiClient& api, std::string_view account);

// Sorted for the server list.
std::expected<std::vector<CountryDto>, ApiError> fetch_countries(ApiClient& api, std::string_view account);
std::expected<KeysResponse, ApiError> fetch_country_keys(ApiClient& api, std::string_view account,
                                                         std::string_view device_id);
std::expected<std::string, ApiError> fetch_country_key(ApiClient& api, std::string_view account,
                                                       std::string_view device_id, std::int64_t location_id);
std::expected<SubscriptionDto, ApiError> fetch_subscription(ApiClient& api, std::string_view account,
                                                            std::string_view device_id);

}  // namespace kuvo_client
