#include "kuvo-engine/intake/node_settle.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "kuvo-common/runtime/spawn_blocking.h"
#include "kuvo-engine/intake/node_file.h"

namespace kuvoengine {
namespace {

asio::awaitable<ResolutionOutcome> resolve_on_pool(std::vector<std::string> names, AddressLookup lookup) {
  // The job owns the names and the lookup function: a waiter that gives up (or a task
  // that is aborted) leaves it running alone, and nothing it touches may belong to
  // this coroutine frame. It is named before the co_await: g++ 12 destroys a capturing
  // lambda written inside a co_await expression twice.
  auto job = [names = std::move(names), lookup = std::move(lookup)] {
    return resolve_node_names(names, lookup);
  };
  auto run = kuvo_common::runtime::spawn_blocking(std::move(job));
  try {
    co_return co_await std::move(run);
  } catch (const std::exception& error) {
    co_return ResolutionFailed{error.what()};
  }
}

}  // namespace

NodeResolutionTask start_node_resolution(const asio::any_io_executor& executor,
                                         std::vector<std::string> names, AddressLookup lookup) {
  return kuvo_common::runtime::spawn(executor, resolve_on_pool(std::move(names), std::move(lookup)));
}

asio::awaitable<std::expected<NodeAddressMap, IntakeError>> settle_node_addresses(
    NodeResolutionTask& task, std::vector<std::string> names, std::optional<std::filesystem::path> node_file,
    kuvo_common::runtime::Clock& clock) {
  const auto deadline = clock.now() + kNodeResolveWait;
  // The node file is read and written on the blocking pool, like every file of ours.
  RememberedNodes remembered;
  if (node_file) {
    auto read = [path = *node_file] { return load_remembered_nodes(path); };
    auto load = kuvo_common::runtime::spawn_blocking(std::move(read));
    remembered = co_await std::move(load);
  }

  const auto left = std::max(kuvo_common::runtime::Clock::Duration::zero(), deadline - clock.now());
  auto wait = task.join_with_limit(clock, left);
  auto joined = co_await std::move(wait);
  ResolutionOutcome outcome;
  if (!joined) {
    outcome = ResolverSilent{};  // join_with_limit has aborted the task
  } else if (!*joined) {
    const bool aborted = joined->error() == kuvo_common::runtime::JoinError::Aborted;
    outcome = ResolutionFailed{aborted ? "задача прервана" : "задача упала"};
  } else {
    outcome = std::move(**joined);
  }
  auto settle = [outcome = std::move(outcome), names = std::move(names), node_file = std::move(node_file),
                 remembered = std::move(remembered)]() mutable {
    return settle_from_outcome(std::move(outcome), names, node_file, std::move(remembered));
  };
  auto settled = kuvo_common::runtime::spawn_blocking(std::move(settle));
  co_return co_await std::move(settled);
}

}  // namespace kuvoengine
