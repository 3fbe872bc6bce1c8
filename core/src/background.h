#pragma once
// The two threads every run of the service has beside its request loop.
#include <memory>

#include "core/src/core_state.h"
#include "core/src/events/event_channel.h"

namespace kuvocore {

// Writes the queued events in order until every sender is gone.
void event_writer(EventReceiver events, std::shared_ptr<CoreState> core);

// Returns free heap memory to the system every 60 s until the teardown wakes it.
void memory_trim(std::shared_ptr<CoreState> core);

}  // namespace kuvocore
