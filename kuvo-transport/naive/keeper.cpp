/*
 * Fills the pool's slots one after another, then sleeps until the pool signals. A check wake-up
 * walks the slots and warms those without a usable connection; a rotate wake-up hands over to the
 * pool's own rotation. One coroutine serves both, so a slow warm or a failure pause also holds
 * back rotation.
 */
#include "kuvo-transport/naive/keeper.h"

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-transport/naive/naive_client.h"
#include "kuvo-transport/naive/naive_log.h"
#include "kuvo-transport/naive/xorshift.h"

namespace kuvo_transport::naive {

namespace rt = kuvo_common::runtime;
using kuvo_common::fmt_engine_error;
using namespace std::chrono_literals;

namespace {

constexpr kuvo_common::Logger kKeeperLog{kLogTarget};
constexpr auto kFailurePause = 30s;

// 400-899 ms, so that the two slots' set-ups do not leave together.
asio::awaitable<void> spread(NaiveClient* client) {
  // A draw of 1234 gives 400 + 234 = 634 ms.
  const std::uint64_t ms = 400 + xorshift64star_draw(client->random_state()) % 500;
  co_await client->clock().sleep_for(std::chrono::milliseconds(ms));
}

asio::awaitable<void> check_slots(NaiveClient* client) {
  NaivePool& pool = client->pool();
  // Let any placement or set-up holding a slot finish first.
  for (std::size_t index = 0; index < kSlots; ++index) (void)co_await pool.slot(index).lock.lock();
  for (std::size_t index = 0; index < kSlots; ++index) {
    {
      NaiveSlot& slot = pool.slot(index);
      // A slot whose lock is taken is being worked on already and is skipped. The guard ends with
      // this block, so the lock is not held across the sleep and the warm below.
      auto held = slot.lock.try_lock();
      if (!held || (slot.connection && pool.usable(*slot.connection))) continue;
    }
    co_await spread(client);
    if (auto warmed = co_await pool.warm(index); !warmed) {
      kKeeperLog.info("naive: место {} не поднялось: {}", index, fmt_engine_error(warmed.error()));
      // The pause limits how often the keeper retries after a failure; the slots after this one
      // wait for another check.
      co_await client->clock().sleep_for(kFailurePause);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> naive_keeper(std::shared_ptr<NaiveClient> owner) {
  NaiveClient* client = owner.get();
  NaivePool& pool = client->pool();
  for (std::size_t index = 0; index < kSlots; ++index) {
    if (index > 0) co_await spread(client);
    if (auto warmed = co_await pool.warm(index); !warmed) {
      kKeeperLog.info("naive: прогрев места {} не удался: {}", index, fmt_engine_error(warmed.error()));
      break;
    }
  }
  for (;;) {
    auto woken = co_await rt::select(pool.wake_check().notified(), pool.wake_rotate().notified());
    if (woken.index() == 0) {
      co_await check_slots(client);
    } else {
      co_await pool.rotate();
    }
  }
}

}  // namespace kuvo_transport::naive
