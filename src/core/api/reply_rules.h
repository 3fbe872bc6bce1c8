#pragma once
// What a request makes of a usable reply before it posts the result: the heartbeat's
// restriction word, the one-location key, the locations' order, the invite refusal.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/api/api_error.h"
#include "src/core/api/replies.h"

namespace kuvo_client {

// A log-in or registration reply text: empty, blank or unusable is Server "Пустой ответ сервера".
std::expected<AuthResponse, ApiError> auth_from_reply(std::string_view text);

// Registration with an invite: a Server error that speaks of the invite is InviteInvalid.
ApiError map_invite_error(ApiError error);

struct HeartbeatOutcome {
  std::optional<std::string> restriction;
  std::int64_t limit = 0;
  // The server said ok=false and gave no restriction: worth a log line.
  bool not_ok = false;
  friend bool operator==(const HeartbeatOutcome&, const HeartbeatOutcome&) = default;
};
HeartbeatOutcome heartbeat_outcome(const HeartbeatResponse& reply);

// The key of one location: the restriction first, then `key`, else `vless_link`.
std::expected<std::string, ApiError> link_from_reply(const LinkResponse& reply);

// Stable: by sort_order (none last), then by the lower-cased name byte by byte.
void sort_locations(std::vector<CountryDto>& locations);

}  // namespace kuvo_client
