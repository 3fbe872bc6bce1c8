/*
 * Parses the account server's JSON replies into typed records. For a single-object reply, a reader
 * builds a table that ties member names to fields of a fresh record and hands it to read_object(),
 * which checks the outer form and fills the fields. Members that may be null take a detour through
 * NullableMembers, which holds their raw text until the record has been read. The list and key-map
 * readers first parse a strict tree and then walk it. A failure at any step returns a reason and
 * discards the partly filled record.
 */
#include "src/core/api/replies.h"

#include <deque>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "kuvo-common/json/record_reader.h"
#include "src/core/records/json_value.h"
#include "src/core/records/strict_json.h"
#include "src/core/text/trim.h"

namespace kuvo_client {

namespace {

using kuvo_common::JsonText;
using kuvo_common::RecordField;

// Yields the bare error side, so the same call serves as the return value of a ReplyRead of any
// type.
std::unexpected<UnusableReply> unusable(std::string reason) {
  return std::unexpected(UnusableReply{std::move(reason)});
}

// The record reader also takes the array form of a record; a reply is an object only.
ReplyRead<void> read_object(std::string_view text, std::span<const RecordField> fields) {
  // Trimming serves only the look at the first character; read_record gets the whole text and does
  // the real parsing.
  const std::string_view body = trim_white_space(text);
  if (body.empty() || body.front() != '{') return unusable("expected a JSON object");
  if (auto read = kuvo_common::read_record(text, {"an object", "members"}, fields); !read)
    return unusable(read.error());
  return {};
}

// Members that may be null (none then, as when absent): the record reader keeps them as
// text, and read() reads each into its optional afterwards.
class NullableMembers {
 public:
  // Creates a slot for the member's raw text and queues a reader that will convert it. The
  // returned pointer goes into the field table. `out` and the characters behind `name` are held by
  // reference, so both must live until read() has run.
  template <typename T>
  JsonText* add(std::string_view name, std::optional<T>& out) {
    JsonText& kept = kept_.emplace_back();
    readers_.push_back([&kept, name, &out]() -> ReplyRead<void> {
      // Null leaves `out` untouched; it is empty because the callers pass freshly made records.
      if (kept.text == "null") return {};
      auto value = read_value<T>(kept, name);
      if (!value) return unusable(value.error().message);
      out = std::move(*value);
      return {};
    });
    return &kept;
  }

  // Must run after read_record has filled the slots. Readers run in the order of the add() calls
  // and the first failure stops the rest, so earlier optionals may already be set by then.
  ReplyRead<void> read() const {
    for (const auto& reader : readers_)
      if (auto done = reader(); !done) return done;
    return {};
  }

 private:
  std::deque<JsonText> kept_;  // stable addresses for the record fields
  // Each closure refers to a slot in kept_ and to the caller's optional, so a copy of this object
  // would still read the original's slots.
  std::vector<std::function<ReplyRead<void>()>> readers_;
};

// The object with its nullable members read too.
ReplyRead<void> read_object(std::string_view text, std::span<const RecordField> fields,
                            const NullableMembers& nullable) {
  // The order matters: this call puts the raw texts into the slots that nullable.read() then
  // converts.
  if (auto read = read_object(text, fields); !read) return read;
  return nullable.read();
}

}  // namespace

ReplyRead<AuthResponse> read_auth_response(std::string_view text) {
  AuthResponse out;
  const RecordField fields[] = {{"code", &out.code},
                                {"trial_used", &out.trial_used},
                                {"trial_days", &out.trial_days},
                                {"invite_days", &out.invite_days}};
  // The error is wrapped again because a ReplyRead<void> cannot be returned as a
  // ReplyRead<AuthResponse>.
  if (auto read = read_object(text, fields); !read) return std::unexpected(read.error());
  return out;
}

ReplyRead<HeartbeatResponse> read_heartbeat_response(std::string_view text) {
  HeartbeatResponse out;
  // Declared before the table because the add() calls run while the table is built, and the table
  // then points into this object.
  NullableMembers nullable;
  const RecordField fields[] = {{"ok", &out.ok},
                                {"device_limit_exceeded", &out.device_limit_exceeded},
                                {"limit", nullable.add("limit", out.limit)},
                                {"restriction", nullable.add("restriction", out.restriction)},
                                {"hw_ok", &out.hw_ok}};
  if (auto read = read_object(text, fields, nullable); !read) return std::unexpected(read.error());
  return out;
}

ReplyRead<PublicSettings> read_public_settings(std::string_view text) {
  PublicSettings out;
  // The two invite members are optionals, so a caller can tell an unstated rule from an explicit
  // false.
  NullableMembers nullable;
  const RecordField fields[] = {
      {"detected_country", &out.detected_country},
      {"free_registration_enabled", &out.free_registration_enabled},
      {"payment_country_enabled", &out.payment_country_enabled},
      {"other_countries_invite_required",
       nullable.add("other_countries_invite_required", out.other_countries_invite_required)},
      {"ru_invite_required", nullable.add("ru_invite_required", out.ru_invite_required)}};
  if (auto read = read_object(text, fields, nullable); !read) return std::unexpected(read.error());
  return out;
}

ReplyRead<PendingInvite> read_pending_invite(std::string_view text) {
  PendingInvite out;
  NullableMembers nullable;
  // Only the invite code may be null; the other two members are written straight into the record.
  const RecordField fields[] = {{"invite_code", nullable.add("invite_code", out.invite_code)},
                                {"billing_country", &out.billing_country},
                                {"ask_country", &out.ask_country}};
  if (auto read = read_object(text, fields, nullable); !read) return std::unexpected(read.error());
  return out;
}

ReplyRead<std::vector<CountryDto>> read_country_list(std::string_view text) {
  auto tree = parse_strict(text);
  if (!tree) return unusable(tree.error().message);
  // Checked before the loop, since iterating over a JSON object would walk its values as if they
  // were locations.
  if (!tree->is_array()) return unusable("expected a JSON array");
  std::vector<CountryDto> out;
  out.reserve(tree->size());
  for (const auto& item : *tree) {
    if (!item.is_object()) return unusable("expected a location object");
    // The strict tree already refused a key given twice; numbers keep their form.
    const std::string item_text = item.dump();
    // Each item is read twice from the same text: first for the Country part, then for the two
    // members that only the list uses.
    auto country = read_country(item_text);
    if (!country) return unusable(country.error().message);
    // Must be in place before add() takes references to its optionals, and is moved into the list
    // only after read_object has filled them.
    CountryDto location{std::move(*country), std::nullopt, std::nullopt};
    NullableMembers nullable;
    const RecordField fields[] = {
        {"youtube_ad_free", nullable.add("youtube_ad_free", location.youtube_ad_free)},
        {"sort_order", nullable.add("sort_order", location.sort_order)}};
    // One bad item returns at once, and the locations gathered so far are dropped with `out`.
    if (auto read = read_object(item_text, fields, nullable); !read) return std::unexpected(read.error());
    out.push_back(std::move(location));
  }
  return out;
}

ReplyRead<KeysResponse> read_keys_response(std::string_view text) {
  KeysResponse out;
  // Starts as a marker, so that a member the record reader never wrote can be told from one that
  // was received.
  JsonText keys{std::string(kAbsentValue)};
  const RecordField fields[] = {{"keys", &keys}, {"refresh_s", &out.refresh_s}};
  if (auto read = read_object(text, fields); !read) return std::unexpected(read.error());
  // Without the member the result is an empty map, and refresh_s has already been read.
  if (keys.text == kAbsentValue) return out;
  auto tree = parse_strict(keys.text);
  if (!tree) return unusable(tree.error().message);
  if (!tree->is_object()) return unusable("keys: expected an object");
  // Member names are free here, so a fixed field table cannot serve. {"7":"k","8":5} fails as a
  // whole instead of returning the one good key.
  for (const auto& [name, value] : tree->items()) {
    if (!value.is_string()) return unusable("keys: expected a string");
    out.keys[name] = value.get<std::string>();
  }
  return out;
}

// Only collects the members; link_from_reply weighs the restriction and picks between the two
// texts.
ReplyRead<LinkResponse> read_link_response(std::string_view text) {
  LinkResponse out;
  NullableMembers nullable;
  const RecordField fields[] = {{"vless_link", &out.vless_link},
                                {"key", &out.key},
                                {"restriction", nullable.add("restriction", out.restriction)}};
  if (auto read = read_object(text, fields, nullable); !read) return std::unexpected(read.error());
  return out;
}

ReplyRead<SubscriptionDto> read_subscription(std::string_view text) {
  SubscriptionDto out;
  NullableMembers nullable;
  // plan_id alone may be null, which keeps "no plan" distinct from a plan numbered 0.
  const RecordField fields[] = {{"plan_id", nullable.add("plan_id", out.plan_id)},
                                {"days_left", &out.days_left},
                                {"renewal_at", &out.renewal_at},
                                {"auto_renew", &out.auto_renew},
                                {"has_saved_payment_method", &out.has_saved_payment_method},
                                {"is_active", &out.is_active},
                                {"corp_managed", &out.corp_managed},
                                {"gb_used_whitelist", &out.gb_used_whitelist},
                                {"gb_limit_whitelist", &out.gb_limit_whitelist}};
  if (auto read = read_object(text, fields, nullable); !read) return std::unexpected(read.error());
  return out;
}

}  // namespace kuvo_client
