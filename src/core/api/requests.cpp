/*
 * Runs each account-server call from start to end on the calling thread: a path or body is built,
 * the API client sends it, and the reply is read into a record or an error. GET calls hand the
 * client a reader for the reply, while POST calls get the text back and read it here if they need
 * it. Errors are passed on to the caller as values. The only state kept here is the flag for the
 * acknowledged hardware ids, which is atomic and shared by all calls in the process.
 */
#include "src/core/api/requests.h"

#include <atomic>

#include "src/core/api/api_texts.h"
#include "src/core/api/hardware_ids.h"
#include "src/core/api/reply_rules.h"
#include "src/core/api/request_bodies.h"
#include "src/core/api/request_paths.h"

namespace kuvo_client {

namespace {

// Set once a heartbeat reply acknowledged the hardware id; later heartbeats send an
// empty list. Registrations and log-in always send it.
std::atomic<bool> hw_acknowledged{false};

// Adapts a reply reader to the callback that `ApiClient::get` is given. T is deduced from the
// function pointer, and whatever a failed read says about its cause is reduced to an empty
// optional.
template <typename T>
std::function<std::optional<T>(std::string_view)> reader(ReplyRead<T> (*read)(std::string_view)) {
  return [read](std::string_view body) -> std::optional<T> {
    auto value = read(body);
    if (!value) return std::nullopt;
    return std::move(*value);
  };
}

}  // namespace

// The two empty arguments are the places for account and device id, so this request names neither
// and can be made before there is an account.
std::expected<PublicSettings, ApiError> fetch_public_settings(ApiClient& api) {
  return api.get<PublicSettings>("/api/settings", std::nullopt, std::nullopt, reader(read_public_settings));
}

std::expected<PendingInvite, ApiError> fetch_pending_invite(ApiClient& api, std::string_view path) {
  return api.get<PendingInvite>(path, std::nullopt, std::nullopt, reader(read_pending_invite));
}

// Two stages can fail: the post itself, whose error is passed on as it is, and `auth_from_reply`,
// which can still turn a received reply into an error.
std::expected<AuthResponse, ApiError> post_for_auth_reply(ApiClient& api, std::string_view path,
                                                          std::string_view body) {
  auto text = api.post(path, body);
  if (!text) return std::unexpected(std::move(text.error()));
  return auth_from_reply(*text);
}

std::expected<AuthResponse, ApiError> register_free(ApiClient& api, std::string_view billing_country,
                                                    std::string_view device_id) {
  return post_for_auth_reply(api, "/api/register_free",
                             register_free_body(billing_country, device_id, hardware_ids()));
}

std::expected<AuthResponse, ApiError> register_with_invite(ApiClient& api, std::string_view invite_code,
                                                           std::string_view device_id,
                                                           std::string_view billing_country) {
  auto result = post_for_auth_reply(api, "/api/register",
                                    register_body(invite_code, device_id, billing_country, hardware_ids()));
  // Every failure goes through the invite mapping, whether it came from the post or from the
  // reply. The plain registration and the log-in return theirs unmapped.
  if (!result) return std::unexpected(map_invite_error(std::move(result.error())));
  return result;
}

std::expected<AuthResponse, ApiError> log_in(ApiClient& api, std::string_view account,
                                             std::string_view device_id) {
  return post_for_auth_reply(api, "/api/auth", auth_body(account, device_id, hardware_ids()));
}

// A returned value means that a reply arrived and could be read, not that the server was content:
// a reply judged not ok is only logged, and its restriction and limit are returned all the same.
std::expected<HeartbeatResult, ApiError> send_heartbeat(ApiClient& api, std::string_view account,
                                                        std::string_view device_id) {
  // The flag only ever goes from false to true. Two heartbeats under way at once may both send the
  // ids; the later ones send an empty list once either reply has acknowledged them.
  const HardwareIds hw = hw_acknowledged.load() ? HardwareIds{} : hardware_ids();
  auto text = api.post("/api/heartbeat", heartbeat_body(account, device_id, hw));
  if (!text) return std::unexpected(std::move(text.error()));
  auto reply = read_heartbeat_response(*text);
  // An unreadable reply is reported as a server error and leaves the flag alone, so the next
  // heartbeat sends the ids again if they were not acknowledged before.
  if (!reply) return std::unexpected(ApiError{ApiErrorKind::Server, std::string(api_texts::kEmptyReply)});
  // Stored before the outcome is judged, so a reply that is otherwise not ok still counts as an
  // acknowledgement.
  if (reply->hw_ok) hw_acknowledged.store(true);
  const HeartbeatOutcome outcome = heartbeat_outcome(*reply);
  if (outcome.not_ok) api.log(api_texts::kHeartbeatNotOk);
  return HeartbeatResult{outcome.restriction, outcome.limit};
}

// The cast drops the result on purpose; the caller cannot learn whether the message arrived.
void send_offline_heartbeat(ApiClient& api, std::string_view account, std::string_view device_id) {
  (void)api.post("/api/heartbeat/offline", offline_body(account, device_id));
}

void send_billing_country(ApiClient& api, std::string_view account, std::string_view billing_country) {
  (void)api.post("/api/account/billing_country", billing_body(account, billing_country));
}

// Success means only that the post succeeded; the reply's text is not looked at.
std::expected<void, ApiError> report_usage(ApiClient& api, std::string_view account,
                                           std::string_view device_id, std::int64_t delta_normal_mb,
                                           std::int64_t delta_whitelist_mb) {
  auto text = api.post("/api/usage", usage_body(account, device_id, delta_normal_mb, delta_whitelist_mb));
  if (!text) return std::unexpected(std::move(text.error()));
  return {};
}

std::expected<void, ApiError> delete_account(ApiClient& api, std::string_view account) {
  auto text = api.post("/api/account/delete", delete_body(account));
  if (!text) return std::unexpected(std::move(text.error()));
  return {};
}

// Sends the account but no device id, unlike the key and subscription requests below.
std::expected<std::vector<CountryDto>, ApiError> fetch_countries(ApiClient& api, std::string_view account) {
  auto list = api.get<std::vector<CountryDto>>(countries_path(home_country()), account, std::nullopt,
                                               reader(read_country_list));
  // Sorts in place, and only when there is a list: dereferencing the result after an error would
  // be undefined.
  if (list) sort_locations(*list);
  return list;
}

std::expected<KeysResponse, ApiError> fetch_country_keys(ApiClient& api, std::string_view account,
                                                         std::string_view device_id) {
  return api.get<KeysResponse>(keys_path(home_country()), account, device_id, reader(read_keys_response));
}

// As with the log-in, a reply that was read can still end in an error, since `link_from_reply` has
// the last word on it.
std::expected<std::string, ApiError> fetch_country_key(ApiClient& api, std::string_view account,
                                                       std::string_view device_id, std::int64_t location_id) {
  auto reply = api.get<LinkResponse>(link_path(location_id, home_country()), account, device_id,
                                     reader(read_link_response));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return link_from_reply(*reply);
}

std::expected<SubscriptionDto, ApiError> fetch_subscription(ApiClient& api, std::string_view account,
                                                            std::string_view device_id) {
  return api.get<SubscriptionDto>(subscription_path(home_country()), account, device_id,
                                  reader(read_subscription));
}

}  // namespace kuvo_client
