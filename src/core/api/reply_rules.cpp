/*
 * Applies the client's rules to replies that have already been parsed: which error a refusal
 * becomes, which of several restrictions counts, which key text is used and how locations are
 * ordered. The functions keep no state and work only on their arguments.
 */
#include "src/core/api/reply_rules.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "kuvo-common/unicode_case.h"
#include "src/core/api/api_texts.h"
#include "src/core/text/trim.h"

namespace kuvo_client {

namespace {}  // namespace

std::expected<AuthResponse, ApiError> auth_from_reply(std::string_view text) {
  auto reply = read_auth_response(text);
  // The reader's own reason is dropped here, so blank text and a mistyped member give the same
  // message.
  if (!reply) return std::unexpected(ApiError{ApiErrorKind::Server, std::string(api_texts::kEmptyReply)});
  return *reply;
}

ApiError map_invite_error(ApiError error) {
  if (error.kind != ApiErrorKind::Server) return error;
  // Lower-casing covers Cyrillic too, and the Russian stem has no ending, so "Пригласительный" and
  // "пригласительного" both match. Only the kind changes; the message is kept.
  const std::string lower = kuvo_common::to_lower_unicode(error.message);
  if (lower.find("пригласительн") != std::string::npos || lower.find("invite") != std::string::npos)
    error.kind = ApiErrorKind::InviteInvalid;
  return error;
}

HeartbeatOutcome heartbeat_outcome(const HeartbeatResponse& reply) {
  HeartbeatOutcome out;
  out.limit = reply.limit.value_or(0);
  // The limit flag outranks the restriction text, and `ok` counts only when neither is given:
  // ok=false with "expired" leaves not_ok false.
  if (reply.device_limit_exceeded)
    out.restriction = std::string(api_texts::kDeviceLimitWord);
  else if (reply.restriction && !reply.restriction->empty())
    out.restriction = reply.restriction;
  else
    out.not_ok = !reply.ok;
  return out;
}

std::expected<std::string, ApiError> link_from_reply(const LinkResponse& reply) {
  // An empty optional equals no word, so a reply without a restriction passes both tests, as does
  // one with an unknown word.
  if (reply.restriction == "expired")
    return std::unexpected(
        ApiError{ApiErrorKind::SubscriptionRequired, std::string(api_texts::kSubscriptionRequiredMessage)});
  if (reply.restriction == "device_limit")
    return std::unexpected(ApiError{ApiErrorKind::DeviceLimit, std::string(api_texts::kDeviceLimitMessage)});
  // Trimming only decides whether a text is blank; the chosen one is returned with its white space
  // intact.
  const std::string& chosen = trim_white_space(reply.key).empty() ? reply.vless_link : reply.key;
  if (trim_white_space(chosen).empty())
    return std::unexpected(ApiError{ApiErrorKind::Server, std::string(api_texts::kEmptyLink)});
  return chosen;
}

// Sorts small keys instead of the records, so each name is lower-cased once and not at every
// comparison.
void sort_locations(std::vector<CountryDto>& locations) {
  struct Keyed {
    std::int64_t order;
    std::string name;
    std::size_t index;  // equal keys keep the server's order
  };
  std::vector<Keyed> keyed;
  keyed.reserve(locations.size());
  for (std::size_t i = 0; i < locations.size(); ++i)
    keyed.push_back({locations[i].sort_order.value_or(std::numeric_limits<std::int64_t>::max()),
                     kuvo_common::to_lower_unicode(locations[i].country.name), i});
  // std::string compares byte by byte, a prefix first. (Not stable_sort: libstdc++'s
  // uses the deprecated get_temporary_buffer; the index keeps the order instead.)
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // For example (2, "b"), (none, "a"), (2, "A") come out as "A", "b", "a".
    return std::tie(a.order, a.name, a.index) < std::tie(b.order, b.name, b.index);
  });
  std::vector<CountryDto> sorted;
  sorted.reserve(locations.size());
  // Each index occurs once in `keyed`, so no location is moved from twice.
  for (const Keyed& entry : keyed) sorted.push_back(std::move(locations[entry.index]));
  locations = std::move(sorted);
}

}  // namespace kuvo_client
