#pragma once
// What the naive connection driver needs of the HTTP/2 connection it keeps.
#include <asio/awaitable.hpp>
#include <optional>

#include "kuvo-transport/h2/h2_error.h"

namespace kuvo_transport {

// What the driver needs of the HTTP/2 connection.
class DrivenConnection {
 public:
  virtual ~DrivenConnection() = default;
  // Resumes when the connection has ended: nothing for a clean end, else its failure.
  virtual asio::awaitable<std::optional<H2Error>> ended() = 0;
  // Sends one PING; false when it cannot (ended, or one is unanswered).
  virtual bool send_ping() = 0;
  // Resumes when a PING's answer has arrived.
  virtual asio::awaitable<void> pong() = 0;
};

}  // namespace kuvo_transport
