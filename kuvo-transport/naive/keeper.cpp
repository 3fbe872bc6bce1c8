#include "kuvo-transport/naive/keeper.h"

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-transport/naive/naive_log.h"
#include "kuvo-transport/naive/pool.h"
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
  const std::uint64_t ms = 400 + xorshift64star_draw(client->random_state()) % 500;
  co_await client->clock().sleep_for(std::chrono::milliseconds(ms));
}

asio::awaitable<void> check_slots(NaiveClient* client) {
  // Let any placement or set-up holding a slot finish first.
  for (std::size_t index = 0; index < 2; ++index) (void)co_await client->slot(index).lock.lock();
  for (std::size_t index = 0; index < 2; ++index) {
    {
      NaiveSlot& slot = client->slot(index);
      auto held = slot.lock.try_lock();
      if (!held || (slot.connection && conn_usable(*client, *slot.connection))) continue;
    }
    co_await spread(client);
    if (auto warmed = co_await warm_slot(client, index); !warmed) {
      kKeeperLog.info("naive: место {} не поднялось: {}", index, fmt_engine_error(warmed.error()));
      co_await client->clock().sleep_for(kFailurePause);
      co_return;
    }
  }
}

asio::awaitable<void> rotate(NaiveClient* client) {
  const std::size_t index = client->rotation_index().load() % 2;
  auto made = co_await client->make_connection()(client);
  NaiveSlot& slot = client->slot(index);
  {
    rt::AsyncMutex::Guard held = co_await slot.lock.lock();
    if (made) {
      kKeeperLog.info("naive: место {} — соединение сменено по сроку", index);
      const auto jitter = static_cast<std::uint16_t>(xorshift64star_draw(client->random_state()) % 1000);
      std::optional<PooledConnection> old = std::move(slot.connection);
      slot.connection = PooledConnection{std::move(*made), client->clock().now(),
                                         client->clock().boottime_millis(), jitter};
      if (old) park_connection(*client, std::move(old->conn.state));
    } else {
      kKeeperLog.info("naive: смена соединения в месте {} не удалась: {}", index,
                      fmt_engine_error(made.error()));
      if (slot.connection) slot.connection->created = client->clock().now();
    }
  }
  client->rotation_in_progress().store(false);
}

}  // namespace

asio::awaitable<void> naive_keeper(std::shared_ptr<NaiveClient> owner) {
  NaiveClient* client = owner.get();
  for (std::size_t index = 0; index < 2; ++index) {
    if (index > 0) co_await spread(client);
    if (auto warmed = co_await warm_slot(client, index); !warmed) {
      kKeeperLog.info("naive: прогрев места {} не удался: {}", index, fmt_engine_error(warmed.error()));
      break;
    }
  }
  for (;;) {
    auto woken = co_await rt::select(client->wake_check().notified(), client->wake_rotate().notified());
    if (woken.index() == 0) {
      co_await check_slots(client);
    } else {
      co_await rotate(client);
    }
  }
}

}  // namespace kuvo_transport::naive
