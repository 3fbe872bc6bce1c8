#pragma once
// The graphical programs that are running: processes whose memory map holds a GUI
// toolkit library, without system services and helpers.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/src/core_state.h"

namespace kuvocore::apps {

// The entries (icons empty) in the listing order of `proc_root`, possibly several for one
// executable; the process `own_pid` is left out.
std::vector<AppEntry> scan_running_apps(const std::filesystem::path& proc_root, std::uint32_t own_pid);

// The same over /proc, without the service itself.
std::vector<AppEntry> scan_running_apps();

}  // namespace kuvocore::apps
