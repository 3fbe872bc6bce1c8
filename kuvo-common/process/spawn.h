#pragma once
// Starting child processes without fork: posix_spawn, the arguments and the environment
// exactly as given, the signal mask and every signal disposition back at their defaults,
// and no descriptor of the parent's beyond the three standard streams. The service starts
// the engine with it, and the engine its helper programs.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kuvo-common/io_error.h"
#include "kuvo-common/process/child.h"

namespace kuvo_common {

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
std::expected<Child, IoError> spawn(const SpawnRequest& request);

}  // namespace kuvo_common
