#include "core/src/engine_run/restriction_hook.h"

#include <mutex>

namespace kuvocore {

namespace {
struct HookSlot {
  std::mutex lock;
  RestrictionCallback callback;
};

// Never destroyed: the engine's detached stdout readers may call the hook while the
// process ends, after function statics are gone.
HookSlot& slot() {
  static auto* slot = new HookSlot;
  return *slot;
}
}  // namespace

void set_restriction_hook(RestrictionCallback callback) {
  const std::lock_guard hold(slot().lock);
  slot().callback = std::move(callback);
}

void report_restriction(kuvo_common::Restriction code) {
  const std::lock_guard hold(slot().lock);
  if (slot().callback) slot().callback(code);
}

}  // namespace kuvocore
