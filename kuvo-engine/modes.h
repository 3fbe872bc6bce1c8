#pragma once
// The kuvoengine program: the first argument picks tunnel, restore, seal or survey mode.
#include <span>
#include <string>
#include <string_view>

namespace kuvoengine {

// Takes the process arguments (program name first); returns the exit code.
int engine_main(std::span<const std::string_view> args);

// `--survey`: this platform has nothing to survey.
std::string survey_line();
int survey_mode();

// `--restore [iface]`: hands the system's DNS back and flushes the caches after an
// engine that ended without cleaning up. Always succeeds.
int restore_mode(std::string_view iface);

// The configuration path: runs the control loop, which brings the tunnel up, serves
// the commands on standard input and takes the tunnel down again; ends the process.
int tunnel_mode(std::string_view config_path);

}  // namespace kuvoengine
