#pragma once
// A flag picture's reply as the flag download takes it: the body of a 2xx reply at most
// 512 KiB long, else the failure's text.
#include <expected>
#include <string>

#include "src/core/api/http_types.h"

namespace kuvo_client {

std::expected<std::string, std::string> flag_reply_body(HttpResult reply);

}  // namespace kuvo_client
