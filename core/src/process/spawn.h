#pragma once
// Starting child processes without fork: posix_spawn, the arguments and the environment
// exactly as given, the signal mask and every signal disposition back at their defaults,
// and no descriptor of the service's beyond the three standard streams.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/src/process/child.h"
#include "kuvo-common/io_error.h"

namespace kuvocore {

enum class Stdio : std::uint8_t {
  Null,  // /dev/null
  Pipe,  // a pipe whose other end the Child holds
};

struct SpawnRequest {
  std::string program;            // a path; never looked up on PATH
  std::vector<std::string> args;  // the arguments after the program name
  std::vector<std::string> env;   // the child's whole environment, "NAME=value" each
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
};

// The error is the system's reason the program could not be started (a missing file
// among them).
std::expected<Child, kuvo_common::IoError> spawn(const SpawnRequest& request);

// The same, for the engine's own runs only: the child starts with CAP_NET_ADMIN and
// CAP_NET_RAW in its ambient set when the service holds them (see net_caps.h). They are
// raised on the calling thread just around this spawn and dropped again before it
// returns, so no other child ever gets them.
std::expected<Child, kuvo_common::IoError> spawn_with_net_caps(const SpawnRequest& request);

}  // namespace kuvocore
