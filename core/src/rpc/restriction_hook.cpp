/*
 * Keeps one replaceable callback behind a mutex, so that code reporting a refusal needs no
 * reference to whoever listens.
 */
#include "core/src/rpc/restriction_hook.h"

#include <mutex>

#include "core/src/rpc/events.h"

namespace kuvocore {

namespace {
struct HookSlot {
  std::mutex lock;
  RestrictionCallback callback;
};

HookSlot& slot() {
  static HookSlot slot;
  return slot;
}
}  // namespace

void set_restriction_hook(RestrictionCallback callback) {
  const std::lock_guard hold(slot().lock);
  slot().callback = std::move(callback);
}

void report_restriction(kuvo_common::Restriction code) {
  // The callback runs under this lock, so replacing the hook waits for a running call to finish.
  // The callback must not set or report through the hook itself: the mutex is not recursive.
  const std::lock_guard hold(slot().lock);
  if (slot().callback) slot().callback(code);
}

RestrictionCallback key_rejected_callback(EventSender sender) {
  return [sender = std::move(sender)](kuvo_common::Restriction code) {
    if (code == kuvo_common::kRestrictionAuthRefused) sender.send(key_rejected_event());
  };
}

}  // namespace kuvocore
