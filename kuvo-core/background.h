#pragma once
// Small tasks that live with a running instance.
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-net/dns/fakeip/fakeip.h"

namespace kuvo_core {

// A burst of new names leads to one write of the store this long after the first.
inline constexpr std::chrono::seconds kFakeIpSaveDelay{10};

// Keeps the fake-address store file up to date: after each change signal, waits the
// delay, then saves (on the blocking pool). A change raised while it sleeps or saves
// stays pending and starts the next round. Runs until aborted.
asio::awaitable<void> save_fakeips_task(std::shared_ptr<kuvo_net::FakeIpStore> store,
                                        std::shared_ptr<kuvo_common::runtime::Notify> changed,
                                        std::shared_ptr<kuvo_common::runtime::Clock> clock = nullptr);

}  // namespace kuvo_core
