#pragma once
// `kuvoengine --restore`: hands the system's name resolution back after a tunnel that
// could not undo it itself.
#include "core/src/engine_run/run_environment.h"

namespace kuvocore {

enum class RestoreOutcome : std::uint8_t {
  Skipped,     // no engine to run
  NotStarted,  // it could not be started (logged)
  Ran,
};

// Runs it with its standard streams on the null device and waits until it ends, at most
// 30 s (it runs up to six system helpers of at most 5 s each); then kills it.
RestoreOutcome restore_names(const RunEnvironment& env);

}  // namespace kuvocore
