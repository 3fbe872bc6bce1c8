#pragma once
// The asynchronous side of settling the node names: the lookup runs as a task on the
// runtime's blocking pool while the bring-up goes on making the interface, and
// settle_node_addresses waits for it at most kNodeResolveWait on the given clock.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-engine/intake/intake_error.h"
#include "kuvo-engine/intake/node_resolution.h"

namespace kuvoengine {

// The running lookup. Its outcome is the answers, or ResolutionFailed with the text of
// what went wrong inside the lookup (never ResolverSilent). Dropping or aborting the
// handle stops only the waiting: the blocking lookup cannot be interrupted, runs to its
// end with its own copy of the names and the lookup function, and its answer is dropped.
using NodeResolutionTask = kuvo_common::runtime::Task<ResolutionOutcome>;

NodeResolutionTask start_node_resolution(const asio::any_io_executor& executor,
                                         std::vector<std::string> names,
                                         AddressLookup lookup = system_lookup);

// The node-address map: fresh answers, else remembered ones from `node_file`; or a
// failure of kind "create". The wait counts from this call. When it runs out, the task
// is aborted and the remembered addresses serve. `task` must outlive the call.
asio::awaitable<std::expected<NodeAddressMap, IntakeError>> settle_node_addresses(
    NodeResolutionTask& task, std::vector<std::string> names, std::optional<std::filesystem::path> node_file,
    kuvo_common::runtime::Clock& clock);

}  // namespace kuvoengine
