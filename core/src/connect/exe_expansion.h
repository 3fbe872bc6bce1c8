#pragma once
// The ruled executables as the system runs them: the canonical path behind a link, the
// program that a launcher script execs, and running copies with the same file name
// from other folders.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/plan/route_plan.h"

namespace kuvocore::connect {

// For each path the plan holds now: its canonical path, and the absolute program named
// by the first usable "exec " line of a "#!" script. Only regular files are read, so a
// FIFO or a device in the list cannot stall the connect.
void expand_executables(RoutePlan& plan, std::optional<std::string_view> home);

// The program that a launcher script starts: in the first 4096 bytes of a "#!" text,
// the first "exec " line whose first word (flags and VAR=value words skipped, quotes
// removed) is an absolute path.
std::optional<std::string> exec_target(std::string_view script);

// Adds every running process (other than `own_pid`) whose executable's file name
// equals, letter case ignored, the file name of a ruled path or a ruled name.
// `proc_root` is "/proc" outside tests.
void add_running_copies(RoutePlan& plan, const std::filesystem::path& proc_root, pid_t own_pid,
                        std::optional<std::string_view> home);

}  // namespace kuvocore::connect
