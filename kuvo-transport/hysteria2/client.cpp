/*
 * Keeps one authenticated connection in slot_ and replaces it on demand. connect() takes lock_,
 * reuses the slot while its link has no close reason, and otherwise runs attempt(), which dials
 * and then authenticates. The outcome goes to slot_ or last_failure_, and attempts_ tells callers
 * that queued for the lock whether an attempt ended meanwhile. drop_connection() empties the slot
 * under the same lock, while network_changed() works through changes_ without it.
 */
#include "kuvo-transport/hysteria2/client.h"

#include "kuvo-common/log.h"
#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/with_timeout.h"

namespace kuvo_transport {

using kuvo_common::EngineError;
using kuvo_common::EngineErrorKind;
using kuvo_common::EngineResult;
namespace rt = kuvo_common::runtime;

namespace {

constexpr kuvo_common::Logger kLog{kHysteria2LogTarget};

}  // namespace

Hysteria2Client::Hysteria2Client(std::unique_ptr<hysteria2::QuicDialer> dialer, hysteria2::AuthRequest auth,
                                 rt::Clock* clock)
    : dialer_(std::move(dialer)),
      auth_(std::move(auth)),
      clock_(clock != nullptr ? *clock : static_cast<rt::Clock&>(system_clock_)),
      changes_(rt::watch<std::uint64_t>(0).first) {}

asio::awaitable<EngineResult<Hysteria2Connection>> Hysteria2Client::connect() {
  // Read before waiting for the lock, since a later read would hide the attempt the caller waited
  // for. If it reads 3 and a failing attempt raises the count to 4 during the wait, the check
  // below sees the difference and returns that failure.
  const std::uint64_t seen = attempts_.load();
  auto held = co_await lock_.lock();
  if (slot_) {
    auto closed = co_await slot_->link->close_reason();
    if (!closed) co_return *slot_;
    slot_.reset();
  }
  // When the finished attempt succeeded but its connection has closed since, no failure is stored
  // and the caller goes on to make its own attempt.
  if (attempts_.load() != seen) {
    if (auto failure = stored_failure()) co_return std::unexpected(std::move(*failure));
  }

  // Every attempt races the change signal: a change abandons it.
  auto changes = changes_.subscribe();
  auto raced = co_await rt::select_biased(attempt(), changes.changed());
  EngineResult<Hysteria2Connection> result =
      raced.index() == 0
          ? std::move(std::get<0>(raced))
          : std::unexpected(EngineError::other("hysteria2: сеть сменилась, подключение прервано"));
  if (result) {
    {
      std::lock_guard lock(failure_mutex_);
      // Clearing the old failure keeps it from being replayed to a waiter who finds the new
      // connection already closed.
      last_failure_.reset();
    }
    attempts_.fetch_add(1);
    slot_ = *result;
    kLog.info("hysteria2: соединение поднято, UDP {}", result->udp ? "есть" : "нет");
    co_return result;
  }
  store_failure(result.error());
  // Failed attempts count too, or waiters would not notice them and would each dial again. This
  // includes an attempt abandoned after a network change.
  attempts_.fetch_add(1);
  co_return result;
}

asio::awaitable<EngineResult<Hysteria2Connection>> Hysteria2Client::attempt() {
  // The result has two layers: the outer one is empty when the time ran out, the inner one holds
  // what the dialer returned.
  auto dialed = co_await rt::with_timeout(clock_, kHandshakeLimit, dialer_->dial());
  if (!dialed) co_return std::unexpected(EngineError::timeout("hysteria2: нода не ответила"));
  if (!*dialed) {
    const hysteria2::DialError& error = dialed->error();
    co_return std::unexpected(
        EngineError::other(error.started ? fmt::format("hysteria2: QUIC не поднялся: {}", error.text)
                                         : fmt::format("hysteria2: соединение не начато: {}", error.text)));
  }
  std::shared_ptr<hysteria2::QuicLink> link = std::move(**dialed);
  // Authentication has its own limit, counted from here, so a slow handshake does not shorten it.
  // With both limits at 10 seconds an attempt can take about 20.
  auto authenticated = co_await rt::with_timeout(clock_, kAuthLimit, hysteria2::authenticate(link, auth_));
  if (!authenticated)
    co_return std::unexpected(EngineError::timeout("hysteria2: нода не ответила на пароль"));
  if (!*authenticated) co_return std::unexpected(std::move(authenticated->error()));
  co_return Hysteria2Connection{.link = std::move(link), .udp = **authenticated};
}

asio::awaitable<void> Hysteria2Client::drop_connection(std::shared_ptr<hysteria2::QuicLink> link) {
  {
    auto held = co_await lock_.lock();
    // The links are compared because another caller may have reconnected already; a late report
    // about an old link must not evict the new connection.
    if (slot_ && slot_->link == link) slot_.reset();
  }
  // The lock is released by now, so callers of connect() do not wait for the close to finish.
  co_await link->close(0, "");
}

// Does not take lock_, because an attempt holds it until it ends and the signal would then arrive
// too late to interrupt it.
void Hysteria2Client::network_changed() {
  changes_.send_modify([](std::uint64_t& n) {
    ++n;
    return true;
  });
}

// Timeouts keep their fixed text and a refusal its own; anything else is replayed as
// Other with the whole text it showed, prefix included.
void Hysteria2Client::store_failure(const EngineError& error) {
  std::lock_guard lock(failure_mutex_);
  if (error.kind() == EngineErrorKind::Timeout || error.kind() == EngineErrorKind::Server) {
    last_failure_ = error;
  } else {
    last_failure_ = EngineError::other(kuvo_common::fmt_engine_error(error));
  }
}

std::optional<EngineError> Hysteria2Client::stored_failure() const {
  std::lock_guard lock(failure_mutex_);
  return last_failure_;
}

asio::awaitable<void> warm_hysteria2(std::shared_ptr<Hysteria2Client> client) {
  // The connection itself is not used here: it stays in the client's slot, where the first flow
  // finds it.
  auto connected = co_await client->connect();
  if (!connected)
    kLog.info("hysteria2: прогрев не удался: {}", kuvo_common::fmt_engine_error(connected.error()));
}

}  // namespace kuvo_transport
