#pragma once
// The process-wide socket protector: a hook that every part of the engine hands each
// socket it opens for its own traffic, before the socket connects or sends, so that
// the socket leaves through the physical interface and not through the tunnel. The
// instance assembly replaces it on every start and reload; an empty slot means sockets
// are used as they are.
#include <functional>
#include <optional>

namespace kuvo_common {

// Called with a socket descriptor; true when the socket now leaves outside the tunnel.
using SocketProtector = std::function<bool(int fd)>;

// Replaces the hook (nothing empties the slot) under the exclusive lock.
void install_socket_protector(std::optional<SocketProtector> protector);

bool socket_protector_installed();

// What the installed hook answers for `fd`, under the shared lock for the whole call;
// nothing when no hook is installed.
std::optional<bool> protect_socket(int fd);

}  // namespace kuvo_common
