#include "kuvo-common/runtime/runtime.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "kuvo-common/runtime/detail/runtime_service.h"

namespace kuvo_common::runtime {

namespace {

// How long a worker that ran out of work keeps looking for more before it sleeps. A
// sleeping thread takes tens of microseconds to wake on a virtual machine, and every
// hand-off between the workers (the stack waking a flow, a flow waking the stack, a
// select finishing) paid that: most of what the tunnel added to a round trip. Idle,
// the workers sleep as before; busy, they never get here.
constexpr std::chrono::microseconds kIdleSpin{50};

void serve(asio::io_context& context) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    auto until = Clock::now() + kIdleSpin;
    do {
      if (context.poll() > 0) until = Clock::now() + kIdleSpin;
      if (context.stopped()) return;
    } while (Clock::now() < until);
    context.run_one();
    if (context.stopped()) return;
  }
}

}  // namespace

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(std::size_t workers,
                                                                     std::string thread_name) {
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(thread_name)));
  try {
    runtime->start_workers(workers == 0 ? 1 : workers);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return runtime;
}

Runtime::Runtime(std::string thread_name)
    : thread_name_(std::move(thread_name)),
      pool_(std::make_shared<BlockingPool>()),
      registry_(std::make_shared<detail::TaskRegistry>()) {
  // Both contexts share the pool and the registry; tasks spawned from either go to the workers.
  asio::make_service<detail::RuntimeService>(context_, pool_, registry_, context_.get_executor());
  asio::make_service<detail::RuntimeService>(main_context_, pool_, registry_, context_.get_executor());
  work_.emplace(context_.get_executor());
}

void Runtime::start_workers(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
      serve(context_);
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  if (!threads_.empty()) registry_->abort_all_and_wait(kShutdownGrace);
  pool_->shutdown();
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace kuvo_common::runtime
