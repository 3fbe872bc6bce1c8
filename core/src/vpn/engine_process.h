#pragma once
// One running engine as the service holds it.
#include <optional>

#include "core/src/process/process_kit.h"
#include "core/src/vpn/line_channel.h"

namespace kuvocore {

struct EngineProcess {
  // The child; its stdin pipe is the engine's stop request. Absent once the child was
  // handed to a reaper.
  std::optional<Child> child;
  // The status lines the reader thread forwards.
  LineReceiver lines;
};

}  // namespace kuvocore
