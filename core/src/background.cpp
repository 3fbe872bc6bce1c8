/*
 * Holds the bodies of two service threads: one writes queued events, the other trims the heap at
 * intervals.
 */
#include "core/src/background.h"

#include <malloc.h>

#include <chrono>

#include "core/src/rpc/output.h"

namespace kuvocore {

namespace {
constexpr auto kTrimInterval = std::chrono::seconds(60);
}

void event_writer(EventReceiver events, std::shared_ptr<CoreState> core) {
  while (auto event = events.next()) write_line(*core, *event);
}

void memory_trim(std::shared_ptr<CoreState> core) {
  for (;;) {
    {
      // The inner scope releases trim_lock before the trim, so a thread that needs the lock never
      // waits for malloc_trim.
      std::unique_lock hold(core->trim_lock);
      if (core->clock->wait_for(hold, core->trim_signal, kTrimInterval, [&] { return core->trim_woken; }))
        return;
    }
    if (core->stop) return;
    ::malloc_trim(0);
  }
}

}  // namespace kuvocore
