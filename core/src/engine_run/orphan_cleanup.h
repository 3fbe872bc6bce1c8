#pragma once
// What a run that ended without an orderly stop may have left: engines still running
// from the service's own folder. (Policy rules left behind are swept elsewhere.)
#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string_view>

#include "core/src/engine_run/run_environment.h"

namespace kuvocore {

class VpnService;

// Kills every process under `proc_root` other than `own_pid` and the `spared` ones whose
// executable is `engine_path`; gives how many kills succeeded. Entries it cannot read
// are skipped.
int kill_orphan_engines(const std::filesystem::path& proc_root, pid_t own_pid, std::string_view engine_path,
                        std::span<const pid_t> spared = {});

// Acts only while the clean-up is pending, and clears that on every way out. Engines the
// service's own reapers still wait for are no orphans and are spared. After it killed an
// engine it hands the system's names back with `kuvoengine --restore`, as
// after a crash: a killed engine cannot undo its DNS hand-over itself.
void cleanup_orphans(VpnService& vpn, const RunEnvironment& env);

}  // namespace kuvocore
