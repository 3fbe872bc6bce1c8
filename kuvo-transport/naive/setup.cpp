/*
 * Brings up one connection: transport and TLS first, then the HTTP/2 handshake.
 * establish_connection() refuses while a back-off deadline is running, otherwise puts the whole
 * set-up under one time limit and counts its outcome. Within it, race() runs connect_attempt() in
 * tasks that report over a channel, starting a second attempt when the first is slow or fails.
 * Each attempt's shared record carries the connect time and received-byte count that steer the
 * race, and the winner's record goes on into naive_h2_handshake(), which leaves the connection to
 * a detached driver.
 */
#include "kuvo-transport/naive/setup.h"

#include <cerrno>
#include <variant>

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/channel.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-transport/direct.h"
#include "kuvo-transport/naive/conn_driver.h"
#include "kuvo-transport/naive/naive_log.h"
#include "kuvo-transport/naive/setup_texts.h"
#include "kuvo-transport/naive/xorshift.h"

namespace kuvo_transport::naive {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineError;
using kuvo_common::EngineErrorKind;
using kuvo_common::EngineResult;
using kuvo_common::IoErrorKind;
using namespace std::chrono_literals;

namespace {

constexpr kuvo_common::Logger kSetupLog{kLogTarget};

constexpr auto kSetupLimit = 12s;
constexpr auto kConnectLimit = 3s;
constexpr auto kStallLimit = 3s;
constexpr auto kMinFallback = 1200ms;
constexpr auto kFallbackSlack = 300ms;
constexpr std::uint32_t kMaxBackoffShift = 3;

std::chrono::milliseconds to_ms(rt::Clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// select needs results it can default-construct; sockets and senders are not.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Resumes once `kStallLimit` has passed without a byte from the node.
asio::awaitable<void> stall(rt::Clock* clock, std::shared_ptr<ConnActivity> activity) {
  for (;;) {
    // Silence is judged over whole windows, so it is noticed between 3 and 6 seconds after the
    // last byte. A byte arriving 0.1 s into a window makes that window pass, and the stall shows
    // only at the end of the next.
    const std::uint64_t seen = activity->bytes_received.load(std::memory_order_relaxed);
    co_await clock->sleep_for(kStallLimit);
    if (activity->bytes_received.load(std::memory_order_relaxed) == seen) co_return;
  }
}

// `op`'s result, or nothing when the node fell silent first.
template <class T>
asio::awaitable<std::optional<T>> unless_stalled(rt::Clock* clock, std::shared_ptr<ConnActivity> activity,
                                                 asio::awaitable<T> op) {
  auto watch = stall(clock, std::move(activity));
  auto won = co_await rt::select_biased(std::move(op), std::move(watch));
  // Index 1 is the watch, so the node went quiet before the operation ended. An operation that
  // failed by itself still returns its own error through index 0.
  if (won.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(won));
}

// The transport is up: its time since the attempt's start is the connect time and a
// round-trip sample.
void note_connected(rt::Clock& clock, SetupAttempt& attempt) {
  const auto connect_time = clock.now() - attempt.started;
  // -1 stands for "not connected yet", which fallback_deadline() tests for. The exchange lets only
  // the first connect time in.
  std::int64_t unset = -1;
  attempt.connect_time_ns.compare_exchange_strong(unset, std::chrono::nanoseconds(connect_time).count());
  attempt.activity->add_rtt_sample(to_ms(connect_time));
}

// The cdn path: the channel through the CDN edge stands in for TCP and TLS; no byte of
// it counts as the node's.
asio::awaitable<EngineResult<TlsSession>> connect_through_cdn(NaiveClient* client,
                                                              std::shared_ptr<SetupAttempt> attempt) {
  if (!client->cdn_open()) co_return std::unexpected(EngineError::config(kCdnMissingText));
  auto channel = co_await client->cdn_open()(*client->cdn());
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  note_connected(client->clock(), *attempt);
  // The session is reported as HTTP/2 directly, because connect_attempt() returns it without
  // reaching its own ALPN check.
  co_return TlsSession{std::move(*channel), "h2", false, true};
}

struct AttemptDone {
  int which;  // 1 or 2
  EngineResult<TlsSession> result;
};

asio::awaitable<void> run_attempt(NaiveClient* client, std::shared_ptr<SetupAttempt> attempt, int which,
                                  rt::Sender<AttemptDone> done) {
  // The task shares ownership of the attempt record, so the record stays valid even if the race
  // ends first. A result that can no longer be delivered is dropped.
  auto result = co_await connect_attempt(client, std::move(attempt));
  (void)done.try_send(AttemptDone{which, std::move(result)});
}

rt::Clock::Instant fallback_deadline(const SetupAttempt& attempt) {
  const std::int64_t ct = attempt.connect_time_ns.load(std::memory_order_relaxed);
  if (ct < 0) return attempt.started + kMinFallback;
  // A connect time of 200 ms gives 900, raised to 1200 ms; 500 ms gives 1800. The minimum
  // therefore holds until connecting takes more than 300 ms. The deadline counts from the
  // attempt's start, not from the moment it connected.
  const auto d =
      std::max<rt::Clock::Duration>(3 * std::chrono::nanoseconds(ct) + kFallbackSlack, kMinFallback);
  return attempt.started + d;
}

// Steps 3 to 5: the winning attempt's stream and its attempt, or the set-up's error.
struct Winner {
  TlsSession session;
  std::shared_ptr<SetupAttempt> attempt;
};

asio::awaitable<EngineResult<Winner>> race(NaiveClient* client) {
  // Each attempt sends one result and at most two are started, so with room for two try_send does
  // not find the channel full.
  auto [tx, rx] = rt::channel<AttemptDone>(2);
  std::shared_ptr<SetupAttempt> attempts[3];
  // Index 0 stays empty so that the indexes match the attempt numbers 1 and 2.
  rt::Task<void> tasks[3];
  const auto start = [&](int which) {
    attempts[which] = new_attempt(*client);
    tasks[which] = rt::spawn(client->executor(), run_attempt(client, attempts[which], which, tx));
  };
  start(1);
  bool running1 = true, running2 = false, second_started = false, second_after_failure = false;
  bool fallback_armed = true;
  std::optional<EngineError> first_error;

  for (;;) {
    std::optional<AttemptDone> done;
    if (fallback_armed && !second_started) {
      // Once the node has answered attempt 1 with any byte, slowness no longer starts a second
      // attempt; only a failure of the first does.
      if (attempts[1]->activity->bytes_received.load(std::memory_order_relaxed) > 0) {
        fallback_armed = false;
        continue;
      }
      // The deadline is worked out anew on each pass because attempt 1 may have connected during
      // the wait. A sleep set for 1200 ms can end to find a connect time of 500 ms and a new
      // deadline of 1800 ms.
      const auto deadline = fallback_deadline(*attempts[1]);
      if (client->clock().now() >= deadline) {
        start(2);
        second_started = running2 = true;
        continue;
      }
      auto next = rx.recv();
      auto timer = client->clock().sleep_until(deadline);
      auto won = co_await rt::select(std::move(next), std::move(timer));
      if (won.index() == 1) continue;  // re-evaluated at the top
      done = std::move(std::get<0>(won));
    } else {
      done = co_await rx.recv();
    }
    // The race holds a sender itself, so the channel never closes under it.
    if (!done) continue;

    const int which = done->which;
    if (done->result) co_return Winner{std::move(*done->result), attempts[which]};
    EngineError error = std::move(done->result.error());
    if (which == 1) {
      running1 = false;
      if (!second_started) {
        if (is_fatal_setup_error(error)) co_return std::unexpected(std::move(error));
        // The first error is kept because attempt 2 now starts as a retry. If that fails too, the
        // caller gets this error rather than the second one.
        first_error = std::move(error);
        start(2);
        second_started = running2 = second_after_failure = true;
        continue;
      }
      // A fatal error from attempt 1 ends the race even while attempt 2 is still running.
      if (is_fatal_setup_error(error)) co_return std::unexpected(std::move(error));
      // With attempt 2 already failed this is the set-up's end, not a line of its own.
      if (!running2) co_return std::unexpected(std::move(error));
      kSetupLog.info("naive: первая попытка не удалась: {}", kuvo_common::fmt_engine_error(error));
      continue;
    }
    // Attempt 2 is treated differently: whatever its error, the race goes on as long as attempt 1
    // is running.
    running2 = false;
    if (second_after_failure) co_return std::unexpected(std::move(*first_error));
    if (!running1) co_return std::unexpected(std::move(error));
    kSetupLog.info("naive: запасная попытка не удалась: {}", kuvo_common::fmt_engine_error(error));
  }
}

asio::awaitable<EngineResult<NaiveConnection>> race_and_handshake(NaiveClient* client) {
  auto won = co_await race(client);
  if (!won) co_return std::unexpected(std::move(won.error()));
  co_return co_await naive_h2_handshake(client, std::move(won->session), std::move(won->attempt));
}

void count_outcome(NaiveClient& client, bool success) {
  SetupBackoff& b = client.backoff();
  std::lock_guard lock(b.mutex);
  if (success) {
    b.deadline.reset();
    b.failures = 0;
    return;
  }
  const std::uint32_t n = ++b.failures;
  // A single failure sets no deadline, so the next set-up may start at once.
  if (n < 2) return;
  const std::uint64_t r = xorshift64star_draw(client.random_state());
  // The second failure in a row gives 800 to 1200 ms, and each further one doubles that range
  // until the fifth, where it stays at 6400 to 9600 ms. The random part is drawn afresh each time.
  const std::uint64_t v = (80 + r % 41) << std::min(n - 2, kMaxBackoffShift);
  b.deadline = client.clock().now() + std::chrono::milliseconds(v * 10);
}

}  // namespace

std::shared_ptr<SetupAttempt> new_attempt(NaiveClient& client) {
  auto attempt = std::make_shared<SetupAttempt>();
  // Each attempt gets its own activity record, so bytes received by one do not count as a sign of
  // life for the other.
  attempt->activity = std::make_shared<ConnActivity>(client.last_receive());
  attempt->started = client.clock().now();
  return attempt;
}

bool is_fatal_setup_error(const EngineError& error) {
  if (error.kind() == EngineErrorKind::Server) return true;
  // This test must come before the next lines, which dereference io_error().
  if (error.kind() != EngineErrorKind::Io) return false;
  const IoErrorKind kind = error.io_error()->kind();
  const int code = error.io_error()->os_code();
  return kind == IoErrorKind::ConnectionRefused || code == EHOSTUNREACH || code == ENETUNREACH;
}

asio::awaitable<EngineResult<TlsSession>> connect_attempt(NaiveClient* client,
                                                          std::shared_ptr<SetupAttempt> attempt) {
  rt::Clock& clock = client->clock();
  if (client->cdn()) co_return co_await connect_through_cdn(client, std::move(attempt));
  auto connecting = boxed(client->tcp()(client->node()));
  auto within = co_await rt::with_timeout(clock, kConnectLimit, std::move(connecting));
  if (!within) co_return std::unexpected(EngineError::timeout(kConnectLimitText));
  // The outer layer is empty on a timeout and was checked above; the inner one comes from boxed()
  // and is filled whenever the operation finished. What remains is the connect result itself,
  // which may still be an error.
  auto& connected = **within;
  if (!connected) {
    const EngineError& e = connected.error();
    if (e.kind() == EngineErrorKind::Other && e.detail() == kuvo_transport::kNotProtectedText) {
      co_return std::unexpected(EngineError::other(kNaiveNotProtectedText));
    }
    co_return std::unexpected(e);
  }
  note_connected(clock, *attempt);

  // Taken before the TLS handshake starts, so that the wait for the node's first byte can serve as
  // a round-trip estimate below.
  const Stamp handshake_start = clock.stamp_millis();
  auto handshake = client->tls()(std::move(*connected), client->server_name(), attempt->activity);
  auto session = co_await unless_stalled(&clock, attempt->activity, std::move(handshake));
  if (!session) co_return std::unexpected(EngineError::timeout(kTlsStallText));
  if (!*session) co_return std::unexpected(std::move(session->error()));

  const Stamp first = attempt->activity->first_receive_ms.load(std::memory_order_relaxed);
  // A start at 5000 and a first byte at 5080 offer 80 ms. The comparison keeps the unsigned
  // subtraction from wrapping when no later stamp was recorded.
  if (first > handshake_start) attempt->activity->raise_rtt(first - handshake_start);
  if ((*session)->alpn != "h2") co_return std::unexpected(EngineError::protocol(kNoH2Text));
  co_return std::move(**session);
}

asio::awaitable<EngineResult<NaiveConnection>> naive_h2_handshake(NaiveClient* client, TlsSession session,
                                                                  std::shared_ptr<SetupAttempt> attempt) {
  // The connection's state takes over the attempt's activity record, so the round-trip time
  // measured while connecting is there from the start.
  auto state = std::make_shared<NaiveConnState>(attempt->activity, session.via_cdn);
  auto [conn, sender] = H2Connection::start(client->executor(), std::move(session.stream), edge_h2_settings);
  auto settings = conn.handshake_done();
  // The wait ends when the node goes silent, not after a fixed time; the total is bounded by the
  // limit in establish_connection().
  auto done = co_await unless_stalled(&client->clock(), attempt->activity, std::move(settings));
  if (!done) co_return std::unexpected(EngineError::timeout(kH2StallText));
  if (!*done)
    co_return std::unexpected(EngineError::protocol(kH2FailedPrefix + h2_error_text(done->error())));

  const std::uint32_t rtt = attempt->activity->rtt_ms.load(std::memory_order_relaxed);
  kSetupLog.info("naive: соединение поднято (сессия {}, задержка {})",
                 session.resumed ? "возобновлена" : "новая",
                 rtt == 0 ? std::string("нет") : fmt::format("{}ms", rtt));

  auto [tx, rx] = rt::channel<PingRequest>(kPingQueue);
  {
    std::lock_guard lock(state->ping_mutex);
    // The sender is in place before the driver starts and before the state is handed to the pool,
    // so a ping can be queued as soon as the connection is in use.
    state->ping_sender.emplace(std::move(tx));
  }
  // The driver is detached and outlives this coroutine, so the connection moves to the heap and
  // the driver owns it.
  auto owned = std::make_unique<H2Connection>(std::move(conn));
  rt::spawn(client->executor(), naive_conn_driver(std::move(owned), std::move(rx), state, &client->clock()))
      .detach();
  co_return NaiveConnection{std::move(sender), std::move(state)};
}

asio::awaitable<EngineResult<NaiveConnection>> establish_connection(NaiveClient* client) {
  {
    SetupBackoff& b = client->backoff();
    std::lock_guard lock(b.mutex);
    // A refusal returns before count_outcome(), so being turned away does not lengthen the
    // back-off. The lock is scoped to this block and is not held across the set-up below.
    if (b.deadline && client->clock().now() < *b.deadline)
      co_return std::unexpected(EngineError::timeout(kBackoffText));
  }
  auto setup = boxed(race_and_handshake(client));
  // The limit covers the race and the HTTP/2 handshake together, so the shorter limits inside
  // cannot add up beyond it.
  auto result = co_await rt::with_timeout(client->clock(), kSetupLimit, std::move(setup));
  EngineResult<NaiveConnection> out =
      result ? std::move(**result)
             : EngineResult<NaiveConnection>(std::unexpected(EngineError::timeout(kSetupLimitText)));
  // Running into the overall limit counts as a failure just like an error from the set-up; a
  // success clears the count and the deadline.
  count_outcome(*client, out.has_value());
  co_return out;
}

}  // namespace kuvo_transport::naive
