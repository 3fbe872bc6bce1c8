#pragma once
// The service's network capabilities and the engine's share of them.
//
// Capabilities belong to threads, and a thread gets its sets from the thread that made
// it. So the inheritable bits are set once at start-up, before any thread exists, and
// every later thread has them; the ambient bits, which are what an unprivileged program
// keeps across exec, are raised only on the thread that spawns the engine and only for
// the length of that spawn.
#include <expected>

#include "core/src/process/process_kit.h"
#include "kuvo-common/io_error.h"
#include "kuvo-common/net_caps.h"

namespace kuvocore {

using kuvo_common::kCapNetAdmin;
using kuvo_common::kCapNetRaw;

// Call at start-up before any thread is made. Clears the ambient set the service may have
// been started with (every child would inherit it), and when the process holds
// CAP_NET_ADMIN and CAP_NET_RAW in its permitted set, adds them to its inheritable set.
// True when the engine's spawns can pass them on.
bool prepare_net_caps();

// Raises both capabilities into the calling thread's ambient set for its lifetime and
// clears that set again at the end. Raising fails quietly when they are not inheritable
// (or not held): the child then simply starts without them.
class AmbientNetCaps {
 public:
  AmbientNetCaps();
  AmbientNetCaps(const AmbientNetCaps&) = delete;
  AmbientNetCaps& operator=(const AmbientNetCaps&) = delete;
  ~AmbientNetCaps();
};

// A spawn for the engine's own runs only: the child starts with CAP_NET_ADMIN and
// CAP_NET_RAW in its ambient set when the service holds them. They are raised on the
// calling thread just around this spawn and dropped again before it returns, so no other
// child ever gets them.
std::expected<Child, kuvo_common::IoError> spawn_with_net_caps(const SpawnRequest& request);

}  // namespace kuvocore
