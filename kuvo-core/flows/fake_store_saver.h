#pragma once
// The fake-address store's file: saved a while after the store changes, so a burst of
// new names costs one write, and once more when the run ends.
#include <asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "kuvo-common/io_error.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/notify.h"

namespace kuvo_net {
class FakeIpStore;
}

namespace kuvo_core {

// The store and the signal its change hook raises; the saver waits on the signal.
struct FakeStoreSaving {
  std::shared_ptr<kuvo_net::FakeIpStore> store;
  std::shared_ptr<kuvo_common::runtime::Notify> changed;
};

// Writes the store's file on the blocking pool.
asio::awaitable<std::expected<void, kuvo_common::IoError>> save_store(
    std::shared_ptr<kuvo_net::FakeIpStore> store);

// Saves the store about 10 s after each change, until cancelled.
asio::awaitable<void> save_fakeips_task(FakeStoreSaving saving,
                                        std::shared_ptr<kuvo_common::runtime::Clock> clock);

}  // namespace kuvo_core
