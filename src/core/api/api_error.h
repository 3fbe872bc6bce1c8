#pragma once
// How an account-server request fails: a kind the UI shows in its own way and a message
// (may be empty). Transport faults are Network, the only kind that tries the other origin.
#include <cstdint>
#include <string>
#include <string_view>

namespace kuvo_client {

enum class ApiErrorKind : std::uint8_t {
  Network = 0,
  NoNetwork = 1,
  Server = 2,
  SubscriptionRequired = 3,
  DeviceLimit = 4,
  InviteInvalid = 5,
};

struct ApiError {
  ApiErrorKind kind = ApiErrorKind::Network;
  std::string message;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The kind's name as the log prints it ("Network", "DeviceLimit", …).
std::string_view kind_name(ApiErrorKind kind);

// The kind of an error reply: the status first, then words in the lower-cased message.
ApiErrorKind classify_server_error(int status, std::string_view message);

// A reply with a status outside 200–299 as an error: the JSON "detail" text when it is a
// non-empty string, else the whole body, else "HTTP <status>". `body` is empty when it
// could not be read (too long, invalid UTF-8).
ApiError error_from_reply(int status, std::string_view body);

// An error status that the HTTP agent itself reports (the image agent treats 400–599 as
// failures): the status's kind and "HTTP <status>".
ApiError http_status_error(int status);

// The failure's log text (without the line prefix): the path up to its query, the kind's
// name and the message.
std::string request_failure_text(std::string_view path, const ApiError& error);

}  // namespace kuvo_client
