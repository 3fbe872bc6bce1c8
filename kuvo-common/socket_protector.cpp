/*
 * Keeps one optional hook for the whole process behind a shared mutex: calls share the lock,
 * replacement takes it alone.
 */
#include "kuvo-common/socket_protector.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kuvo_common {

namespace {

struct Slot {
  std::shared_mutex lock;
  std::optional<SocketProtector> protector;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace

void install_socket_protector(std::optional<SocketProtector> protector) {
  std::optional<SocketProtector> previous;
  {
    std::unique_lock guard(slot().lock);
    previous = std::exchange(slot().protector, std::move(protector));
  }
  // The old hook is released outside the lock: its destructor may do anything.
}

bool socket_protector_installed() {
  std::shared_lock guard(slot().lock);
  return slot().protector.has_value();
}

// The hook runs with the lock held, so installing waits for running calls, and a hook that itself
// installs another would deadlock.
std::optional<bool> protect_socket(int fd) {
  std::shared_lock guard(slot().lock);
  if (!slot().protector) return std::nullopt;
  return (*slot().protector)(fd);
}

}  // namespace kuvo_common
