/*
 * Writes the fake-address store to its file, either at once through save_store or from a loop that
 * waits for a change signal first.
 */
#include "kuvo-core/flows/fake_store_saver.h"

#include <chrono>

#include "kuvo-common/runtime/spawn_blocking.h"
#include "kuvo-core/flows/instance_log.h"
#include "kuvo-net/dns/fakeip/fakeip.h"

namespace kuvo_core {

namespace rt = kuvo_common::runtime;

namespace {

constexpr std::chrono::seconds kSaveDelay{10};

}  // namespace

asio::awaitable<std::expected<void, kuvo_common::IoError>> save_store(
    std::shared_ptr<kuvo_net::FakeIpStore> store) {
  // The closure holds its own reference, keeping the store alive while the blocking call runs.
  auto save = [store] { return store->save_fakeip_store(); };
  co_return co_await rt::spawn_blocking(std::move(save));
}

asio::awaitable<void> save_fakeips_task(FakeStoreSaving saving, std::shared_ptr<rt::Clock> clock) {
  for (;;) {
    co_await saving.changed->notified();
    // Names added during this wait go into the same write.
    co_await clock->sleep_for(kSaveDelay);
    auto saved = co_await save_store(saving.store);
    // A failed save does not end the loop; the next change tries again.
    if (!saved) kInstanceLog.debug("подставные адреса не сохранены: {}", saved.error().text());
  }
}

}  // namespace kuvo_core
