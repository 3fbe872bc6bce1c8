#pragma once
// The pass that moves bytes between the stack's sockets and the flows' channels.
#include <cstdint>
#include <vector>

#include "kuvo-tun/stack_state.h"

namespace kuvo_tun {

// One pass over every connection: bytes both ways, shutdowns, aborts (each with its
// reset), and the connections that are finished (into `finished`). Returns whether
// bytes moved.
bool connection_pass(StackState& s, std::vector<std::uint64_t>& finished);

// Removes the connections the pass found finished: channels end, permits close, memory
// is released.
void remove_connections(StackState& s, const std::vector<std::uint64_t>& finished);

}  // namespace kuvo_tun
