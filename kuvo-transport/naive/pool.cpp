#include "kuvo-transport/naive/pool.h"

#include <algorithm>

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-transport/naive/naive_log.h"
#include "kuvo-transport/naive/xorshift.h"

namespace kuvo_transport::naive {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineResult;
using namespace std::chrono_literals;

namespace {

constexpr kuvo_common::Logger kPoolLog{kLogTarget};
constexpr std::uint64_t kSleepGapMs = 20000;
constexpr std::size_t kParkedHardLimit = 7;
constexpr PingRequest kSleepProbe{std::chrono::seconds(5), false};

NaiveConnection take(NaiveClient& client, PooledConnection& pooled) {
  pooled.last_used = client.clock().boottime_millis();
  return pooled.conn;
}

void ask_rotation(NaiveClient& client, std::size_t index, const PooledConnection& pooled) {
  const std::uint64_t window = client.hints().rotation_window.load(std::memory_order_relaxed);
  if (window == 0) return;
  if (client.clock().now() - pooled.created < connection_lifetime(window, pooled.jitter)) return;
  if (client.rotation_in_progress().exchange(true)) return;
  client.rotation_index().store(index);
  client.wake_rotate().notify_one();
}

PooledConnection pooled_now(NaiveClient& client, NaiveConnection conn) {
  const auto jitter = static_cast<std::uint16_t>(xorshift64star_draw(client.random_state()) % 1000);
  return PooledConnection{std::move(conn), client.clock().now(), client.clock().boottime_millis(), jitter};
}

}  // namespace

std::chrono::milliseconds probe_limit(const NaiveConnState& state) {
  if (state.via_cdn) return 3000ms;
  const std::uint32_t rtt = state.activity->rtt_ms.load(std::memory_order_relaxed);
  if (rtt == 0) return 1500ms;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(3ull * rtt + 200, 400, 1500));
}

bool conn_usable(NaiveClient& client, const PooledConnection& pooled) {
  const NaiveConnState& state = *pooled.conn.state;
  if (state.closed.load()) return false;
  const std::uint64_t boot = client.clock().boottime_millis();
  if (boot > pooled.last_used && boot - pooled.last_used > kIdleLimitMs) return false;
  const Stamp probe = state.probe_requested_ms.load();
  return probe == 0 ||
         client.clock().stamp_millis() < probe + static_cast<std::uint64_t>(probe_limit(state).count());
}

std::chrono::milliseconds connection_lifetime(std::uint64_t window, std::uint16_t jitter) {
  const std::uint64_t min_s = window >> 32, max_s = window & 0xffffffff;
  return std::chrono::milliseconds(min_s * 1000 + jitter * (max_s - min_s));
}

void close_connection(NaiveConnState& state) {
  state.closed.store(true);
  state.close_notify.notify_one();
}

asio::awaitable<EngineResult<PickedConnection>> pick_connection(NaiveClient* client) {
  const std::size_t start = client->placement_counter().fetch_add(1) % 2;
  bool start_needs_connection = false;
  std::optional<std::size_t> busy;
  const auto found = [&](std::size_t index, NaiveConnection conn) {
    if (start_needs_connection) client->wake_check().notify_one();
    return PickedConnection{std::move(conn), index, true};
  };
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t index = (start + i) % 2;
    NaiveSlot& slot = client->slot(index);
    auto held = slot.lock.try_lock();
    if (!held) continue;
    if (slot.connection && conn_usable(*client, *slot.connection)) {
      ask_rotation(*client, index, *slot.connection);
      if (!is_quiet(*slot.connection->conn.state->activity, client->clock().stamp_millis())) {
        if (!busy) busy = index;
        continue;
      }
      co_return found(index, take(*client, *slot.connection));
    }
    if (i == 0) start_needs_connection = true;
  }
  if (busy) {
    NaiveSlot& slot = client->slot(*busy);
    if (auto held = slot.lock.try_lock(); held && slot.connection && conn_usable(*client, *slot.connection))
      co_return found(*busy, take(*client, *slot.connection));
  }
  // A slot someone holds is most likely being set up: wait for that set-up.
  std::size_t chosen = start;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t index = (start + i) % 2;
    if (client->slot(index).lock.try_lock()) continue;
    chosen = index;
    if (i != 0) client->wake_check().notify_one();
    break;
  }
  co_return co_await pick_on_slot(client, chosen);
}

asio::awaitable<EngineResult<PickedConnection>> pick_on_slot(NaiveClient* client, std::size_t index) {
  NaiveSlot& slot = client->slot(index);
  const rt::Clock::Instant wait_start = client->clock().now();
  rt::AsyncMutex::Guard held = co_await slot.lock.lock();
  if (slot.connection) {
    if (conn_usable(*client, *slot.connection))
      co_return PickedConnection{take(*client, *slot.connection), index, false};
    std::shared_ptr<NaiveConnState> stale = slot.connection->conn.state;
    slot.connection.reset();
    park_connection(*client, std::move(stale));
  }
  {
    std::lock_guard lock(slot.failure_mutex);
    if (slot.last_failure && slot.last_failure->at >= wait_start)
      co_return std::unexpected(slot.last_failure->error);
  }
  auto made = co_await fill_slot(client, &slot);
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return PickedConnection{std::move(*made), index, false};
}

asio::awaitable<EngineResult<NaiveConnection>> fill_slot(NaiveClient* client, NaiveSlot* slot) {
  auto made = co_await client->make_connection()(client);
  if (!made) {
    std::lock_guard lock(slot->failure_mutex);
    slot->last_failure = SlotFailure{client->clock().now(), made.error()};
    co_return std::unexpected(std::move(made.error()));
  }
  slot->connection = pooled_now(*client, std::move(*made));
  co_return slot->connection->conn;
}

asio::awaitable<EngineResult<void>> warm_slot(NaiveClient* client, std::size_t index) {
  NaiveSlot& slot = client->slot(index);
  rt::AsyncMutex::Guard held = co_await slot.lock.lock();
  if (slot.connection && conn_usable(*client, *slot.connection)) co_return EngineResult<void>{};
  auto made = co_await fill_slot(client, &slot);
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return EngineResult<void>{};
}

void park_connection(NaiveClient& client, std::shared_ptr<NaiveConnState> state) {
  ParkedList& parked = client.parked();
  std::lock_guard lock(parked.mutex);
  auto& list = parked.entries;
  std::erase_if(list, [](const auto& weak) { return weak.expired(); });
  list.push_back(state);
  while (list.size() > kParkedKept) {
    auto victim = list.begin();
    if (list.size() < kParkedHardLimit) {
      const Stamp now = client.clock().stamp_millis();
      victim = std::find_if(list.begin(), list.end() - kParkedKept, [&](const auto& weak) {
        auto conn = weak.lock();
        return !conn || is_quiet(*conn->activity, now);
      });
      if (victim == list.end() - kParkedKept) break;
    }
    auto conn = victim->lock();
    list.erase(victim);
    if (conn) {
      kPoolLog.debug("naive: отставленных соединений больше {} — закрываем старейшее", kParkedKept);
      close_connection(*conn);
    }
  }
}

asio::awaitable<void> check_sleep(NaiveClient* client) {
  rt::Clock& clock = client->clock();
  const std::uint64_t boot = clock.boottime_millis();
  const rt::Clock::Instant mono = clock.now();
  std::uint64_t gap = 0;
  {
    SleepClocks& sc = client->sleep_clocks();
    std::lock_guard lock(sc.mutex);
    const std::uint64_t boot_gap = boot > sc.boot_ms ? boot - sc.boot_ms : 0;
    const auto mono_gap = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(mono - sc.mono).count(), 0);
    gap = boot_gap > static_cast<std::uint64_t>(mono_gap) ? boot_gap - mono_gap : 0;
    sc.boot_ms = boot;
    sc.mono = mono;
  }
  if (gap < kSleepGapMs) co_return;
  kPoolLog.info("naive: был сон — проверяем соединения, новые потоки в новые");
  {
    SetupBackoff& b = client->backoff();
    std::lock_guard lock(b.mutex);
    b.deadline.reset();
    b.failures = 0;
  }
  for (std::size_t index = 0; index < 2; ++index) {
    NaiveSlot& slot = client->slot(index);
    rt::AsyncMutex::Guard held = co_await slot.lock.lock();
    if (!slot.connection) continue;
    NaiveConnState& state = *slot.connection->conn.state;
    if (conn_usable(*client, *slot.connection)) {
      Stamp unset = 0;
      state.probe_requested_ms.compare_exchange_strong(unset, clock.stamp_millis());
      state.request_ping(kSleepProbe);
      continue;
    }
    std::shared_ptr<NaiveConnState> stale = slot.connection->conn.state;
    slot.connection.reset();
    stale->closed.store(true);
    stale->request_ping(kSleepProbe);
    park_connection(*client, std::move(stale));
  }
  ParkedList& parked = client->parked();
  std::lock_guard lock(parked.mutex);
  std::erase_if(parked.entries, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : parked.entries) {
    if (auto conn = weak.lock()) conn->request_ping(kSleepProbe);
  }
}

}  // namespace kuvo_transport::naive
