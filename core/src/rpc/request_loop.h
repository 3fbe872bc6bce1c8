#pragma once
// Reads requests line by line until the input ends and hands each to a thread of its
// own; then tears the service down.
#include <cstdint>
#include <memory>

#include "core/src/core_state.h"
#include "core/src/rpc/dispatcher.h"

namespace kuvocore {

// Runs `dispatch` and writes the reply, turning an escaped fault into an error reply.
void handle_request(const std::shared_ptr<CoreState>& core, const Request& request,
                    const Dispatcher& dispatch);

// Reads `input_fd` until its end, a read error or a line that is not UTF-8, or until a
// teardown has begun; then calls `teardown`.
void run_request_loop(const std::shared_ptr<CoreState>& core, int input_fd, Dispatcher dispatch);

}  // namespace kuvocore
