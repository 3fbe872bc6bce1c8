/*
 * Turns change signals into delayed saves in an endless coroutine. A failed save is only logged,
 * so the loop goes on and the next signal leads to another attempt.
 */
#include "kuvo-core/background.h"

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/spawn_blocking.h"

namespace kuvo_core {

namespace rt = kuvo_common::runtime;

namespace {
constexpr kuvo_common::Logger kLog{"kuvo_core::instance"};
}  // namespace

asio::awaitable<void> save_fakeips_task(std::shared_ptr<kuvo_net::FakeIpStore> store,
                                        std::shared_ptr<rt::Notify> changed,
                                        std::shared_ptr<rt::Clock> clock) {
  if (!clock) clock = std::make_shared<rt::SystemClock>();
  for (;;) {
    co_await changed->notified();
    co_await clock->sleep_for(kFakeIpSaveDelay);
    // The lambda holds its own shared pointer, which keeps the store alive while the blocking pool
    // works on it.
    auto save = [store] { return store->save_fakeip_store(); };
    const auto saved = co_await rt::spawn_blocking(std::move(save));
    if (!saved) kLog.debug("подставные адреса не сохранены: {}", saved.error().text());
  }
}

}  // namespace kuvo_core
