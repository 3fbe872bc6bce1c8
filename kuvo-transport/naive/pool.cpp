/*
 * Hands out connections for new streams and retires them for idleness, age, an overdue probe or a
 * device sleep. take() first tries the slots without waiting and otherwise goes to take_on_slot(),
 * which waits for one slot's lock and sets up a connection if the slot has no usable one.
 * Connections that leave a slot pass through park(), which holds them only weakly and closes some
 * when too many gather. A slot's connection is read and replaced under that slot's lock, while the
 * connection's own state is shared and partly atomic.
 */
#include "kuvo-transport/naive/pool.h"

#include <algorithm>

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-transport/naive/naive_client.h"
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

}  // namespace

std::chrono::milliseconds probe_limit(const NaiveConnState& state) {
  if (state.via_cdn) return 3000ms;
  const std::uint32_t rtt = state.activity->rtt_ms.load(std::memory_order_relaxed);
  if (rtt == 0) return 1500ms;
  // A round trip of 100 ms gives 500 ms; 50 ms gives 350, raised to 400; 500 ms gives 1700,
  // lowered to 1500. A zero above means there is no sample yet.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(3ull * rtt + 200, 400, 1500));
}

std::chrono::milliseconds connection_lifetime(std::uint64_t window, std::uint16_t jitter) {
  // The window packs two values in seconds, minimum in the upper half and maximum in the lower,
  // and the maximum must not be below the minimum. Jitter is in thousandths, so multiplying it by
  // a span in seconds gives milliseconds: 600 to 1200 s with jitter 500 is 900000 ms.
  const std::uint64_t min_s = window >> 32, max_s = window & 0xffffffff;
  return std::chrono::milliseconds(min_s * 1000 + jitter * (max_s - min_s));
}

void close_connection(NaiveConnState& state) {
  // The flag is set before the notification so that whoever it wakes already sees the connection
  // as closed.
  state.closed.store(true);
  state.close_notify.notify_one();
}

NaivePool::NaivePool(NaiveClient& client)
    : client_(client), sleep_boot_ms_(client.clock().boottime_millis()), sleep_mono_(client.clock().now()) {}

bool NaivePool::usable(const PooledConnection& pooled) const {
  const NaiveConnState& state = *pooled.conn.state;
  if (state.closed.load()) return false;
  const std::uint64_t boot = client_.clock().boottime_millis();
  // The first comparison keeps the unsigned subtraction from wrapping. Boot time also runs during
  // a suspend, so time asleep counts as idle.
  if (boot > pooled.last_used && boot - pooled.last_used > kIdleLimitMs) return false;
  // Zero means no probe is outstanding. Otherwise the connection stays usable only until the
  // probe's limit has passed.
  const Stamp probe = state.probe_requested_ms.load();
  return probe == 0 ||
         client_.clock().stamp_millis() < probe + static_cast<std::uint64_t>(probe_limit(state).count());
}

NaiveConnection NaivePool::lend(PooledConnection& pooled) {
  pooled.last_used = client_.clock().boottime_millis();
  return pooled.conn;
}

PooledConnection NaivePool::pooled_now(NaiveConnection conn) {
  // The jitter is drawn once per connection, so its lifetime does not shift from one check to the
  // next.
  const auto jitter = static_cast<std::uint16_t>(xorshift64star_draw(client_.random_state()) % 1000);
  return PooledConnection{std::move(conn), client_.clock().now(), client_.clock().boottime_millis(), jitter};
}

void NaivePool::ask_rotation(std::size_t index, const PooledConnection& pooled) {
  const std::uint64_t window = hints_.rotation_window.load(std::memory_order_relaxed);
  if (window == 0) return;
  if (client_.clock().now() - pooled.created < connection_lifetime(window, pooled.jitter)) return;
  // One rotation runs at a time: the flag stays set until rotate() ends. The index is stored
  // before the wake-up so that the woken side reads the right slot.
  if (rotating_.exchange(true)) return;
  rotation_index_.store(index);
  wake_rotate_.notify_one();
}

asio::awaitable<EngineResult<PickedConnection>> NaivePool::take() {
  const std::size_t start = placement_.fetch_add(1) % kSlots;
  bool start_needs_connection = false;
  std::optional<std::size_t> busy;
  const auto found = [&](std::size_t index, NaiveConnection conn) {
    if (start_needs_connection) wake_check_.notify_one();
    return PickedConnection{std::move(conn), index, true};
  };
  for (std::size_t i = 0; i < kSlots; ++i) {
    const std::size_t index = (start + i) % kSlots;
    NaiveSlot& slot = slots_[index];
    auto held = slot.lock.try_lock();
    // A held slot may be in the middle of a set-up, so it is passed over here rather than waited
    // for.
    if (!held) continue;
    if (slot.connection && usable(*slot.connection)) {
      ask_rotation(index, *slot.connection);
      if (!is_quiet(*slot.connection->conn.state->activity, client_.clock().stamp_millis())) {
        // A connection with traffic is only remembered; a quiet one in a later slot is preferred.
        if (!busy) busy = index;
        continue;
      }
      co_return found(index, lend(*slot.connection));
    }
    if (i == 0) start_needs_connection = true;
  }
  if (busy) {
    NaiveSlot& slot = slots_[*busy];
    // The loop released this slot's lock, so the connection may have changed since and is checked
    // again.
    if (auto held = slot.lock.try_lock(); held && slot.connection && usable(*slot.connection))
      co_return found(*busy, lend(*slot.connection));
  }
  // A slot someone holds is most likely being set up: wait for that set-up.
  std::size_t chosen = start;
  for (std::size_t i = 0; i < kSlots; ++i) {
    const std::size_t index = (start + i) % kSlots;
    // A lock obtained here is released at once; the attempt only tells whether someone holds the
    // slot.
    if (slots_[index].lock.try_lock()) continue;
    chosen = index;
    if (i != 0) wake_check_.notify_one();
    break;
  }
  co_return co_await take_on_slot(chosen);
}

asio::awaitable<EngineResult<PickedConnection>> NaivePool::take_on_slot(std::size_t index) {
  NaiveSlot& slot = slots_[index];
  // The time is taken before waiting for the lock. If a set-up fails while this stream queues, its
  // failure is at least this recent and is returned below, so queued streams do not each repeat
  // the failed set-up in turn.
  const rt::Clock::Instant wait_start = client_.clock().now();
  rt::AsyncMutex::Guard held = co_await slot.lock.lock();
  if (slot.connection) {
    if (usable(*slot.connection)) co_return PickedConnection{lend(*slot.connection), index, false};
    // The state is kept alive past the reset, since park() stores only a weak reference.
    std::shared_ptr<NaiveConnState> stale = slot.connection->conn.state;
    slot.connection.reset();
    park(std::move(stale));
  }
  {
    std::lock_guard lock(slot.failure_mutex);
    if (slot.last_failure && slot.last_failure->at >= wait_start)
      co_return std::unexpected(slot.last_failure->error);
  }
  auto made = co_await fill(&slot);
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return PickedConnection{std::move(*made), index, false};
}

asio::awaitable<EngineResult<NaiveConnection>> NaivePool::fill(NaiveSlot* slot) {
  auto made = co_await client_.make_connection()(&client_);
  if (!made) {
    std::lock_guard lock(slot->failure_mutex);
    slot->last_failure = SlotFailure{client_.clock().now(), made.error()};
    co_return std::unexpected(std::move(made.error()));
  }
  slot->connection = pooled_now(std::move(*made));
  co_return slot->connection->conn;
}

asio::awaitable<EngineResult<void>> NaivePool::warm(std::size_t index) {
  NaiveSlot& slot = slots_[index];
  rt::AsyncMutex::Guard held = co_await slot.lock.lock();
  if (slot.connection && usable(*slot.connection)) co_return EngineResult<void>{};
  auto made = co_await fill(&slot);
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return EngineResult<void>{};
}

void NaivePool::park(std::shared_ptr<NaiveConnState> state) {
  std::lock_guard lock(parked_mutex_);
  auto& list = parked_;
  std::erase_if(list, [](const auto& weak) { return weak.expired(); });
  list.push_back(state);
  while (list.size() > kParkedKept) {
    auto victim = list.begin();
    // With three to six entries, only a quiet or vanished connection older than the newest two may
    // go, and if there is none the list stays longer. From seven on the oldest goes even if it is
    // busy.
    if (list.size() < kParkedHardLimit) {
      const Stamp now = client_.clock().stamp_millis();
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

std::vector<std::shared_ptr<NaiveConnState>> NaivePool::parked() {
  std::lock_guard lock(parked_mutex_);
  std::vector<std::shared_ptr<NaiveConnState>> out;
  for (const auto& weak : parked_) {
    if (auto conn = weak.lock()) out.push_back(std::move(conn));
  }
  return out;
}

asio::awaitable<void> NaivePool::rotate() {
  const std::size_t index = rotation_index();
  // Set up without holding the slot: its connection keeps taking streams meanwhile.
  auto made = co_await client_.make_connection()(&client_);
  NaiveSlot& slot = slots_[index];
  {
    rt::AsyncMutex::Guard held = co_await slot.lock.lock();
    if (made) {
      kPoolLog.info("naive: место {} — соединение сменено по сроку", index);
      std::optional<PooledConnection> old = std::move(slot.connection);
      slot.connection = pooled_now(std::move(*made));
      if (old) park(std::move(old->conn.state));
    } else {
      kPoolLog.info("naive: смена соединения в месте {} не удалась: {}", index,
                    kuvo_common::fmt_engine_error(made.error()));
      // The old connection stays in service and its age restarts, so the next try comes a whole
      // lifetime later instead of at the next placement.
      if (slot.connection) slot.connection->created = client_.clock().now();
    }
  }
  rotating_.store(false);
}

asio::awaitable<void> NaivePool::check() {
  rt::Clock& clock = client_.clock();
  const std::uint64_t boot = clock.boottime_millis();
  const rt::Clock::Instant mono = clock.now();
  std::uint64_t gap = 0;
  {
    std::lock_guard lock(sleep_mutex_);
    const std::uint64_t boot_gap = boot > sleep_boot_ms_ ? boot - sleep_boot_ms_ : 0;
    const auto mono_gap = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(mono - sleep_mono_).count(), 0);
    // Boot time counts a suspend and the monotonic clock is taken not to, so the difference is the
    // time asleep. If boot time advanced by 60000 ms and the monotonic clock by 5000, the gap is
    // 55000, well over the 20000 threshold.
    gap = boot_gap > static_cast<std::uint64_t>(mono_gap) ? boot_gap - mono_gap : 0;
    sleep_boot_ms_ = boot;
    sleep_mono_ = mono;
  }
  if (gap < kSleepGapMs) co_return;
  kPoolLog.info("naive: был сон — проверяем соединения, новые потоки в новые");
  {
    SetupBackoff& b = client_.backoff();
    std::lock_guard lock(b.mutex);
    // Failures from before the sleep should not delay the set-ups that follow it.
    b.deadline.reset();
    b.failures = 0;
  }
  for (NaiveSlot& slot : slots_) {
    rt::AsyncMutex::Guard held = co_await slot.lock.lock();
    if (!slot.connection) continue;
    NaiveConnState& state = *slot.connection->conn.state;
    if (usable(*slot.connection)) {
      Stamp unset = 0;
      // The stamp is written only if none is set, so an earlier unanswered probe keeps its
      // deadline.
      state.probe_requested_ms.compare_exchange_strong(unset, clock.stamp_millis());
      state.request_ping(kSleepProbe);
      continue;
    }
    std::shared_ptr<NaiveConnState> stale = slot.connection->conn.state;
    slot.connection.reset();
    // Setting the flag directly, without close_notify, stops new placements on the connection but
    // does not signal a close; streams still on it get a ping instead.
    stale->closed.store(true);
    stale->request_ping(kSleepProbe);
    park(std::move(stale));
  }
  for (const auto& conn : parked()) conn->request_ping(kSleepProbe);
}

}  // namespace kuvo_transport::naive
