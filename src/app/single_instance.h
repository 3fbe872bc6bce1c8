#pragma once
// One client per user login: a lock file in the runtime folder, and a marker file by
// which a second start asks the running client to bring its window forward.
#include <filesystem>

#include "kuvo-common/process/fd.h"

namespace kuvo_client {

// XDG_RUNTIME_DIR when set (even empty), else TMPDIR when set, else "/tmp".
std::filesystem::path runtime_dir();
std::filesystem::path lock_path();
std::filesystem::path show_marker_path();

enum class InstanceOutcome {
  Locked,    // this client holds the lock
  Unlocked,  // no lock could be taken; the client runs without one
  Another,   // another client holds it: the marker was written, this one ends
};

struct InstanceLock {
  InstanceOutcome outcome = InstanceOutcome::Unlocked;
  // Held open (and so locked) until the process ends.
  kuvo_common::Fd fd;
};

// Opens the lock file without following a link, owner-only, and ignores one that
// another user owns (anyone could otherwise keep every client from starting). Only
// "held by another" counts as another client; any other failure runs unlocked.
InstanceLock take_instance_lock();
// Writes "1" to the marker (errors ignored).
void write_show_marker();

}  // namespace kuvo_client
