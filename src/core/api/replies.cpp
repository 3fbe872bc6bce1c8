#include "src/core/api/replies.h"

#include <nlohmann/json.hpp>

#include "kuvo-common/json/record_reader.h"
#include "src/core/records/json_value.h"
#include "src/core/records/strict_json.h"
#include "src/core/text/trim.h"

namespace kuvo_client {

namespace {

using kuvo_common::JsonText;
using kuvo_common::RecordField;

std::unexpected<UnusableReply> unusable(std::string reason) {
  return std::unexpected(UnusableReply{std::move(reason)});
}

// The record reader also takes the array form of a record; a reply is an object only.
ReplyRead<void> read_object(std::string_view text, std::span<const RecordField> fields) {
  const std::string_view body = trim_white_space(text);
  if (body.empty() || body.front() != '{') return unusable("expected a JSON object");
  if (auto read = kuvo_common::read_record(text, {"an object", "members"}, fields); !read)
    return unusable(read.error());
  return {};
}

// A member that may be null: none for null (and for absent, which leaves "null").
template <typename T>
ReplyRead<std::optional<T>> read_nullable(const JsonText& kept, std::string_view name) {
  if (kept.text == "null") return std::optional<T>{};
  auto value = read_value<T>(kept, name);
  if (!value) return unusable(value.error().message);
  return std::optional<T>{std::move(*value)};
}

}  // namespace

ReplyRead<AuthResponse> read_auth_response(std::string_view text) {
  AuthResponse out;
  const RecordField fields[] = {{"code", &out.code},
                                {"trial_used", &out.trial_used},
                                {"trial_days", &out.trial_days},
                                {"invite_days", &out.invite_days}};
  if (auto read = read_object(text, fields); !read) return std::unexpected(read.error());
  return out;
}

ReplyRead<HeartbeatResponse> read_heartbeat_response(std::string_view text) {
  HeartbeatResponse out;
  JsonText limit, restriction;
  const RecordField fields[] = {{"ok", &out.ok},
                                {"device_limit_exceeded", &out.device_limit_exceeded},
                                {"limit", &limit},
                                {"restriction", &restriction},
                                {"hw_ok", &out.hw_ok}};
  if (auto read = read_object(text, fields); !read) return std::unexpected(read.error());
  auto limit_value = read_nullable<std::int64_t>(limit, "limit");
  if (!limit_value) return std::unexpected(limit_value.error());
  auto restriction_value = read_nullable<std::string>(restriction, "restriction");
  if (!restriction_value) return std::unexpected(restriction_value.error());
  out.limit = *limit_value;
  out.restriction = std::move(*restriction_value);
  return out;
}

ReplyRead<PublicSettings> read_public_settings(std::string_view text) {
  PublicSettings out;
  JsonText others, ru;
  const RecordField fields[] = {{"detected_country", &out.detected_country},
                                {"free_registration_enabled", &out.free_registration_enabled},
                                {"payment_country_enabled", &out.payment_country_enabled},
                                {"other_countries_invite_required", &others},
                                {"ru_invite_required", &ru}};
  if (auto read = read_object(text, fields); !read) return std::unexpected(read.error());
  auto others_value = read_nullable<bool>(others, "other_countries_invite_required");
  if (!others_value) return std::unexpected(others_value.error());
  auto ru_value = read_nullable<bool>(ru, "ru_invite_required");
  if (!ru_value) return std::unexpected(ru_value.error());
  out.other_countries_invite_required = *others_value;
  out.ru_invite_required = *ru_value;
  return out;
}

ReplyRead<PendingInvite> read_pending_invite(std::string_view text) {
  PendingInvite out;
  JsonText code;
  const RecordField fields[] = {
      {"invite_code", &code}, {"billing_country", &out.billing_country}, {"ask_country", &out.ask_country}};
  if (auto read = read_object(text, fields); !read) return std::unexpected(read.error());
  auto code_value = read_nullable<std::string>(code, "invite_code");
  if (!code_value) return std::unexpected(code_value.error());
  out.invite_code = std::move(*code_value);
  return out;
}

ReplyRead<std::vector<CountryDto>> read_country_list(std::string_view text) {
  auto tree = parse_strict(text);
  if (!tree) return unusable(tree.error().message);
  if (!tree->is_array()) return unusable("expected a JSON array");
  std::vector<CountryDto> out;
  out.reserve(tree->size());
  for (const auto& item : *tree) {
    if (!item.is_object()) return unusable("expected a location object");
    // The strict tree already refused a key given twice; numbers keep their form.
    const std::string item_text = item.dump();
    auto country = read_country(item_text);
    if (!country) return unusable(country.error().message);
    JsonText ad_free, sort_order;
    const RecordField fields[] = {{"youtube_ad_free", &ad_free}, {"sort_order", &sort_order}};
    if (auto read = read_object(item_text, fields); !read) return std::unexpected(read.error());
    auto ad_free_value = read_nullable<bool>(ad_free, "youtube_ad_free");
    if (!ad_free_value) return std::unexpected(ad_free_value.error());
    auto sort_value = read_nullable<std::int64_t>(sort_order, "sort_order");
    if (!sort_value) return std::unexpected(sort_value.error());
    out.push_back(CountryDto{std::move(*country), *ad_free_value, *sort_value});
  }
  return out;
}

ReplyRead<KeysResponse> read_keys_response(std::string_view text) {
  KeysResponse out;
  JsonText keys{std::string(kAbsentValue)};
  const RecordField fields[] = {{"keys", &keys}, {"refresh_s", &out.refresh_s}};
  if (auto read = read_object(text, fields); !read) return std::unexpected(read.error());
  if (keys.text == kAbsentValue) return out;
  auto tree = parse_strict(keys.text);
  if (!tree) return unusable(tree.error().message);
  if (!tree->is_object()) return unusable("keys: expected an object");
  for (const auto& [name, value] : tree->items()) {
    if (!value.is_string()) return unusable("keys: expected a string");
    out.keys[name] = value.get<std::string>();
  }
  return out;
}

ReplyRead<LinkResponse> read_link_response(std::string_view text) {
  LinkResponse out;
  JsonText restriction;
  const RecordField fields[] = {
      {"vless_link", &out.vless_link}, {"key", &out.key}, {"restriction", &restriction}};
  if (auto read = read_object(text, fields); !read) return std::unexpected(read.error());
  auto restriction_value = read_nullable<std::string>(restriction, "restriction");
  if (!restriction_value) return std::unexpected(restriction_value.error());
  out.restriction = std::move(*restriction_value);
  return out;
}

ReplyRead<SubscriptionDto> read_subscription(std::string_view text) {
  SubscriptionDto out;
  JsonText plan;
  const RecordField fields[] = {{"plan_id", &plan},
                                {"days_left", &out.days_left},
                                {"renewal_at", &out.renewal_at},
                                {"auto_renew", &out.auto_renew},
                                {"has_saved_payment_method", &out.has_saved_payment_method},
                                {"is_active", &out.is_active},
                                {"corp_managed", &out.corp_managed},
                                {"gb_used_whitelist", &out.gb_used_whitelist},
                                {"gb_limit_whitelist", &out.gb_limit_whitelist}};
  if (auto read = read_object(text, fields); !read) return std::unexpected(read.error());
  auto plan_value = read_nullable<std::int64_t>(plan, "plan_id");
  if (!plan_value) return std::unexpected(plan_value.error());
  out.plan_id = *plan_value;
  return out;
}

}  // namespace kuvo_client
