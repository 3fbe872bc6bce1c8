/*
 * Ties the blocking pool and task registry to the lifetime of an asio context, and finds them
 * again from an executor.
 */
#include "kuvo-common/runtime/detail/runtime_service.h"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

namespace kuvo_common::runtime::detail {

asio::execution_context::id RuntimeService::id;

RuntimeService::RuntimeService(asio::execution_context& context)
    : asio::execution_context::service(context),
      pool_(std::make_shared<BlockingPool>()),
      registry_(std::make_shared<TaskRegistry>()) {}

RuntimeService::RuntimeService(asio::execution_context& context, std::shared_ptr<BlockingPool> pool,
                               std::shared_ptr<TaskRegistry> registry, asio::any_io_executor spawn_executor)
    : asio::execution_context::service(context),
      pool_(std::move(pool)),
      registry_(std::move(registry)),
      spawn_executor_(std::move(spawn_executor)) {}

// Asio calls this while the context is being destroyed. Two contexts may share the pool and
// registry, so both can get these calls twice.
void RuntimeService::shutdown() {
  pool_->shutdown();
  registry_->release_executors();
  spawn_executor_.reset();
}

RuntimeService& runtime_service(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  // Creates a default service when the context has none; a later asio::make_service on that
  // context would then throw.
  return asio::use_service<RuntimeService>(context);
}

}  // namespace kuvo_common::runtime::detail
