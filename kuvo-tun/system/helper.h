#pragma once
// Running the system's helper programs (ip, resolvectl, resolvconf, pkill). They run
// with the engine's network capabilities, so a bare name is looked up only in fixed
// system directories and then in absolute PATH entries that root alone can change,
// never in the current directory. Every run is limited in time: a hung helper must not hold up a bring-up
// or a teardown. These calls block; the runtime calls them from its blocking pool.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo-common/io_error.h"

namespace kuvo_tun {

inline constexpr std::chrono::milliseconds kHelperTimeLimit{5000};
inline constexpr std::chrono::milliseconds kHelperPollInterval{20};

// Searched before PATH, in this order.
inline constexpr std::string_view kHelperDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin",
                                                   "/usr/local/sbin"};

// The first executable `dir/name` of `fixed_dirs`, then of the absolute entries of
// `path_value` (a PATH text); empty and relative entries are skipped, and so is an
// entry or a program there not owned by `path_owner` or writable by group or others.
std::optional<std::string> find_program_in(std::string_view name,
                                           std::span<const std::string_view> fixed_dirs,
                                           std::optional<std::string_view> path_value, uid_t path_owner);

// A program name as the helpers take it: a name with a slash is used as it is, a bare
// name is looked up in kHelperDirs and then in PATH entries kept by root.
std::optional<std::string> find_helper(std::string_view name);

// How a helper ended.
struct HelperExit {
  int code = -1;           // the exit status, or -1 when a signal ended it
  int signal = 0;          // the signal that ended it, or 0
  bool timed_out = false;  // killed at the time limit

  bool success() const { return code == 0; }
};

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_exit(const HelperExit& exit);

// How a helper runs. Its output never reaches the engine's own streams: standard
// output carries the status lines and standard error the log, one line per record.
struct HelperOptions {
  // Standard input through a pipe, then end of file; /dev/null when empty.
  std::optional<std::string_view> input;
  // Standard output and error read into HelperRun::out and ::err; discarded otherwise.
  bool capture = false;
  std::chrono::milliseconds limit = kHelperTimeLimit;
};

// How a helper ended and, when captured, what it wrote.
struct HelperRun {
  HelperExit exit;
  std::string out;
  std::string err;

  // Exited with status 0 within the limit.
  bool succeeded() const { return exit.success() && !exit.timed_out; }
};

// Starts `program` with `args` as `options` say. Waits at most the limit, checking
// every kHelperPollInterval, then kills it with SIGKILL. Fails only when the program
// cannot be started.
std::expected<HelperRun, kuvo_common::IoError> run_helper(std::string_view program,
                                                          const std::vector<std::string>& args,
                                                          const HelperOptions& options = {});

}  // namespace kuvo_tun
