#pragma once
// Per-execution-context state of the kit, found from any executor: the blocking pool,
// the registry of live tasks (so that a runtime can abort them at shutdown) and the
// executor that spawned tasks go to. A Runtime installs one shared service in both of
// its contexts; a bare io_context (in tests) gets a default one on first use.
#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "kuvo-common/runtime/blocking_pool.h"
#include "kuvo-common/runtime/detail/task_registry.h"

namespace kuvo_common::runtime::detail {

class RuntimeService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit RuntimeService(asio::execution_context& context);
  RuntimeService(asio::execution_context& context, std::shared_ptr<BlockingPool> pool,
                 std::shared_ptr<TaskRegistry> registry, asio::any_io_executor spawn_executor);

  BlockingPool& pool() { return *pool_; }
  const std::shared_ptr<TaskRegistry>& registry() const { return registry_; }
  // Where spawn() puts tasks started from this context; `fallback` when none is set.
  asio::any_io_executor spawn_executor(const asio::any_io_executor& fallback) const {
    return spawn_executor_ ? *spawn_executor_ : fallback;
  }

 private:
  void shutdown() override;

  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<TaskRegistry> registry_;
  std::optional<asio::any_io_executor> spawn_executor_;
};

RuntimeService& runtime_service(const asio::any_io_executor& executor);

}  // namespace kuvo_common::runtime::detail
