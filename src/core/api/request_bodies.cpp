/*
 * Turns the caller's values into compact JSON text: each builder lists its key and value pairs and
 * hands them to one shared serializer. No state is kept here, so the builders need no order of
 * calls. Whether the hardware ids are sent or left out is the caller's choice, made through the
 * list it passes.
 */
#include "src/core/api/request_bodies.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kuvo_client {

namespace {

// nlohmann::json keeps its members in a std::map: ascending byte order.
std::string dump(const nlohmann::json& body) {
  // An indent of -1 puts the whole body on one line. The replace handler turns bytes that are not
  // valid UTF-8 into U+FFFD; the library's default, strict, would throw on them, for instance on a
  // device id with a stray byte.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string text(std::string_view value) { return std::string(value); }

}  // namespace

std::string register_free_body(std::string_view billing_country, std::string_view device_id,
                               const HardwareIds& hw) {
  return dump({{"billing_country", text(billing_country)},
               {"code", ""},
               {"device_id", text(device_id)},
               {"gift_notice", 1},
               {"hw", hw},
               {"platform", kPlatform},
               {"source", kPlatform}});
}

std::string register_body(std::string_view invite_code, std::string_view device_id,
                          std::string_view billing_country, const HardwareIds& hw) {
  return dump({{"billing_country", text(billing_country)},
               {"device_id", text(device_id)},
               {"gift_notice", 1},
               {"hw", hw},
               {"invite_code", text(invite_code)},
               {"platform", kPlatform},
               {"source", kPlatform}});
}

std::string auth_body(std::string_view account, std::string_view device_id, const HardwareIds& hw) {
  return dump({{"client", kClientKind},
               {"code", text(account)},
               {"device_id", text(device_id)},
               {"hw", hw},
               {"platform", kPlatform}});
}

// Shares the log-in layout, so a key added there shows up here too. An empty `hw` keeps its key
// and is written as "hw":[].
std::string heartbeat_body(std::string_view account, std::string_view device_id, const HardwareIds& hw) {
  return auth_body(account, device_id, hw);
}

std::string offline_body(std::string_view account, std::string_view device_id) {
  return dump({{"code", text(account)}, {"device_id", text(device_id)}});
}

std::string billing_body(std::string_view account, std::string_view billing_country) {
  return dump({{"billing_country", text(billing_country)}, {"code", text(account)}});
}

std::string usage_body(std::string_view account, std::string_view device_id, std::int64_t delta_normal_mb,
                       std::int64_t delta_whitelist_mb) {
  // Negative deltas are raised to 0 and others pass unchanged: -3 is sent as 0, 12 as 12. The
  // template argument makes both operands 64-bit, as std::max needs one common type.
  return dump({{"code", text(account)},
               {"delta_normal_mb", std::max<std::int64_t>(delta_normal_mb, 0)},
               {"delta_whitelist_mb", std::max<std::int64_t>(delta_whitelist_mb, 0)},
               {"device_id", text(device_id)}});
}

std::string delete_body(std::string_view account) { return dump({{"code", text(account)}}); }

}  // namespace kuvo_client
