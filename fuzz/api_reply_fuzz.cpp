// The account server's replies: every reader, the error-reply classification and the
// reply rules over bytes from outside. None may fault; a reply read once must read the
// same way again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/api/api_error.h"
#include "src/core/api/replies.h"
#include "src/core/api/reply_rules.h"

using namespace kuvo_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)auth_from_reply(text);
  if (auto reply = read_heartbeat_response(text)) (void)heartbeat_outcome(*reply);
  (void)read_public_settings(text);
  (void)read_pending_invite(text);
  if (auto list = read_country_list(text)) {
    const auto again = read_country_list(text);
    if (!again || *again != *list) __builtin_trap();
    sort_locations(*list);
  }
  (void)read_keys_response(text);
  if (auto link = read_link_response(text)) (void)link_from_reply(*link);
  (void)read_subscription(text);
  const int status = size > 0 ? 400 + data[0] % 200 : 500;
  (void)map_invite_error(error_from_reply(status, text));
  return 0;
}
