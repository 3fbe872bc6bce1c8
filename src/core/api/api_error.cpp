/*
 * Turns a failed reply into an ApiError and an ApiError into a log text. error_from_reply first
 * settles the message, then classify_server_error derives the kind from the status and that same
 * message, so a word in the body can decide how the failure is shown.
 */
#include "src/core/api/api_error.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kuvo-common/unicode_case.h"
#include "src/core/text/trim.h"

namespace kuvo_client {

namespace {

constexpr int kPaymentRequired = 402;
constexpr int kTooManyRequests = 429;

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace

std::string_view kind_name(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::Network: return "Network";
    case ApiErrorKind::NoNetwork: return "NoNetwork";
    case ApiErrorKind::Server: return "Server";
    case ApiErrorKind::SubscriptionRequired: return "SubscriptionRequired";
    case ApiErrorKind::DeviceLimit: return "DeviceLimit";
    case ApiErrorKind::InviteInvalid: return "InviteInvalid";
  }
  return "Server";
}

// The order matters: 429 with "subscription_required" in its message is SubscriptionRequired, not
// DeviceLimit, because the word is tested before that status. Network is never returned.
ApiErrorKind classify_server_error(int status, std::string_view message) {
  if (status == kPaymentRequired) return ApiErrorKind::SubscriptionRequired;
  const std::string lower = kuvo_common::to_lower_unicode(message);
  if (lower.find("subscription_required") != std::string::npos) return ApiErrorKind::SubscriptionRequired;
  if (status == kTooManyRequests) return ApiErrorKind::DeviceLimit;
  if (lower.find("device_limit") != std::string::npos) return ApiErrorKind::DeviceLimit;
  return ApiErrorKind::Server;
}

ApiError error_from_reply(int status, std::string_view body) {
  std::string message(body);
  // With exceptions off, text that is not JSON gives a discarded value, which is no object, so the
  // whole body stays the message.
  const auto tree = nlohmann::json::parse(body, nullptr, false);
  if (tree.is_object()) {
    const auto detail = tree.find("detail");
    if (detail != tree.end() && detail->is_string() && !detail->get_ref<const std::string&>().empty())
      message = detail->get<std::string>();
  }
  if (blank(message)) message = fmt::format("HTTP {}", status);
  // Braced initializers run left to right, so the message is classified before it is moved away.
  return ApiError{classify_server_error(status, message), std::move(message)};
}

ApiError http_status_error(int status) {
  return ApiError{classify_server_error(status, ""), fmt::format("HTTP {}", status)};
}

// Without a '?' the whole path is kept; "/a?b=1" is logged as "/a", which keeps query values out
// of the log.
std::string request_failure_text(std::string_view path, const ApiError& error) {
  return fmt::format("запрос {}: {} {}", path.substr(0, path.find('?')), kind_name(error.kind),
                     error.message);
}

}  // namespace kuvo_client
