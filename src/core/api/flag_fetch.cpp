/*
 * Turns one HTTP result into either the picture's bytes or an error text, testing the transport
 * first, then the status, then the size, so the first failed test decides the text.
 */
#include "src/core/api/flag_fetch.h"

#include <fmt/format.h>

#include "src/core/api/api_error.h"
#include "src/core/flags/flag_images.h"

namespace kuvo_client {

std::expected<std::string, std::string> flag_reply_body(HttpResult reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(http_status_error(static_cast<int>(reply->status)).message);
  if (reply->body_too_long || reply->body.size() > kFlagMostBytes)
    return std::unexpected(fmt::format("ответ длиннее {} байт", kFlagMostBytes));
  return std::move(reply->body);
}

}  // namespace kuvo_client
