#pragma once
// The account server's reply records and their readers. Every record is one JSON object
// (white space around it allowed); members not listed are skipped, a listed member given
// twice or with a value of the wrong type makes the whole reply unusable, and "integer"
// means a signed 64-bit number without fraction or exponent.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/records/country.h"

namespace kuvo_client {

// Why a reply is unusable; the request turns it into its own error text.
struct UnusableReply {
  std::string reason;
};

struct AuthResponse {
  std::string code;
  bool trial_used = false;
  std::int64_t trial_days = 0;
  std::int64_t invite_days = 0;
  friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

struct HeartbeatResponse {
  bool ok = false;
  bool device_limit_exceeded = false;
  std::optional<std::int64_t> limit;
  std::optional<std::string> restriction;
  bool hw_ok = false;
  friend bool operator==(const HeartbeatResponse&, const HeartbeatResponse&) = default;
};

struct PublicSettings {
  std::string detected_country;
  bool free_registration_enabled = false;
  bool payment_country_enabled = true;
  std::optional<bool> other_countries_invite_required;
  std::optional<bool> ru_invite_required;
  friend bool operator==(const PublicSettings&, const PublicSettings&) = default;
};

struct PendingInvite {
  std::optional<std::string> invite_code;
  std::string billing_country;
  bool ask_country = false;
  friend bool operator==(const PendingInvite&, const PendingInvite&) = default;
};

// One location of the locations reply: the client's Country plus two members that only
// the server list reads.
struct CountryDto {
  Country country;
  std::optional<bool> youtube_ad_free;
  std::optional<std::int64_t> sort_order;
  friend bool operator==(const CountryDto&, const CountryDto&) = default;
};

struct KeysResponse {
  // Location id as text → connection key, as received.
  std::map<std::string, std::string> keys;
  std::uint64_t refresh_s = 0;
  friend bool operator==(const KeysResponse&, const KeysResponse&) = default;
};

struct LinkResponse {
  std::string vless_link;
  std::string key;
  std::optional<std::string> restriction;
  friend bool operator==(const LinkResponse&, const LinkResponse&) = default;
};

struct SubscriptionDto {
  std::optional<std::int64_t> plan_id;
  std::int64_t days_left = 0;
  std::string renewal_at;
  bool auto_renew = false;
  bool has_saved_payment_method = false;
  bool is_active = false;
  bool corp_managed = false;
  std::int64_t gb_used_whitelist = 0;
  std::int64_t gb_limit_whitelist = 0;
  friend bool operator==(const SubscriptionDto&, const SubscriptionDto&) = default;
};

template <typename T>
using ReplyRead = std::expected<T, UnusableReply>;

ReplyRead<AuthResponse> read_auth_response(std::string_view text);
ReplyRead<HeartbeatResponse> read_heartbeat_response(std::string_view text);
ReplyRead<PublicSettings> read_public_settings(std::string_view text);
ReplyRead<PendingInvite> read_pending_invite(std::string_view text);
// A JSON array of locations; one location without `id` spoils the whole list.
ReplyRead<std::vector<CountryDto>> read_country_list(std::string_view text);
ReplyRead<KeysResponse> read_keys_response(std::string_view text);
ReplyRead<LinkResponse> read_link_response(std::string_view text);
ReplyRead<SubscriptionDto> read_subscription(std::string_view text);

}  // namespace kuvo_client
