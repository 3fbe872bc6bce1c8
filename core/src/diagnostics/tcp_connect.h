#pragma once
// Blocking TCP sockets with time limits for the checks made outside the engine: a
// connect that gives up after its limit, read and write limits, and the system's error
// texts in the C locale (the log and the classifiers read them in English).
#include <chrono>
#include <expected>
#include <string>

#include "kuvo-common/ip_addr.h"
#include "kuvo-common/process/fd.h"

namespace kuvocore::diagnostics {

struct ConnectFailure {
  bool timed_out = false;
  int error = 0;  // the system's error number when it did not time out
};

// A connected, blocking, close-on-exec socket.
std::expected<kuvo_common::Fd, ConnectFailure> connect_within(const kuvo_common::SocketAddr& to,
                                                              std::chrono::milliseconds limit);

// Reads and writes on `fd` fail once they waited `limit`.
void set_io_limits(int fd, std::chrono::milliseconds limit);

std::string system_error_text(int error);

}  // namespace kuvocore::diagnostics
