/*
 * Carries queries over one shared UDP session through the detour and hands each reply to its
 * waiting caller by identifier. exchange_remote registers a one-shot sender under a fresh
 * identifier and then sends; remote_reader_task takes out the sender that matches a reply and
 * completes it. transmit opens and replaces the session under a coroutine lock, while the pending
 * slots have their own mutex and outlast any one session. Truncated replies are fetched again over
 * TCP, and the caller's identifier is restored last.
 */
#include "kuvo-net/dns/remote.h"

#include <asio/this_coro.hpp>
#include <vector>

#include "kuvo-common/runtime/select.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-net/dns/tcp_fetch.h"
#include "kuvo-net/dns/texts.h"

namespace kuvo_net::dns {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::runtime::Clock;
namespace rt = kuvo_common::runtime;

// The session lock, given back on every way out (a dropped query included).
class SessionLock {
 public:
  // A lock for coroutines: transmit holds it while it awaits, where a plain mutex would block the
  // thread. Each release lets one waiter through.
  static asio::awaitable<SessionLock> take(RemoteResolver& r) {
    co_await r.session_free_.notified();
    co_return SessionLock(r);
  }
  // The source is left null so that its destructor does not release the lock a second time.
  SessionLock(SessionLock&& other) noexcept : r_(std::exchange(other.r_, nullptr)) {}
  SessionLock& operator=(SessionLock&&) = delete;
  ~SessionLock() {
    if (r_) r_->session_free_.notify_one();
  }

 private:
  explicit SessionLock(RemoteResolver& r) : r_(&r) {}
  RemoteResolver* r_;
};

RemoteResolver::RemoteResolver(std::shared_ptr<DnsDetour> outbound, kuvo_common::SocketAddr server,
                               std::shared_ptr<Clock> clock)
    : outbound_(std::move(outbound)), server_(server), clock_(std::move(clock)) {
  // Leaves the lock free at the start; without this the first query would wait for ever.
  session_free_.notify_one();
}

RemoteResolver::~RemoteResolver() = default;

asio::awaitable<EngineResult<void>> RemoteResolver::transmit(std::shared_ptr<const Bytes> query) {
  // The lock is given back between attempts, so another query may have opened a new session by the
  // next turn, which is then used. Only a failed send is tried again; a failed opening returns its
  // error at once.
  for (int attempt = 0; attempt < RemoteTiming::kSendAttempts; ++attempt) {
    SessionLock lock = co_await SessionLock::take(*this);
    // A session whose reader has ended (the stream closed, or a reply it could not take
    // left it out of step) would swallow every later reply: start afresh.
    if (session_ && session_->reader.is_finished()) session_.reset();
    if (!session_) {
      auto opened = co_await outbound_->open_udp(server_);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      const auto executor = co_await asio::this_coro::executor;
      std::shared_ptr<DnsAssociation> association = std::move(*opened);
      // The reader gets its own shared pointers to the association and the slots. The slots belong
      // to the resolver, so a query sent on an earlier session can still be answered on this one
      // after a resend.
      session_.emplace(Session{association, rt::spawn(executor, remote_reader_task(association, pending_))});
    }
    std::shared_ptr<DnsAssociation> association = session_->association;
    auto sent = co_await association->send_to(*query, server_);
    if (sent) co_return EngineResult<void>{};
    kTransportLog.info(text::kSessionBrokeFmt, attempt, kuvo_common::fmt_engine_error(sent.error()));
    session_.reset();  // stops its reader
  }
  co_return std::unexpected(EngineError::resolve(text::kSessionNotOpened));
}

namespace {

// Removes the query's slot on every way out, unless a reply or a newer query took it.
class PendingSlot {
 public:
  PendingSlot(std::shared_ptr<PendingReplies> pending, std::uint16_t id)
      : pending_(std::move(pending)), id_(id) {}
  ~PendingSlot() {
    std::lock_guard lock(pending_->mutex);
    auto it = pending_->slots.find(id_);
    // A closed sender means that its receiver is gone, which is the case for this query's own slot
    // by now. An open one under the same identifier belongs to a newer query and must stay.
    if (it != pending_->slots.end() && it->second.is_closed()) pending_->slots.erase(it);
  }
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;

 private:
  std::shared_ptr<PendingReplies> pending_;
  std::uint16_t id_;
};

asio::awaitable<EngineResult<Bytes>> fetch_through(std::shared_ptr<DnsDetour> outbound,
                                                   kuvo_common::SocketAddr server,
                                                   std::shared_ptr<const Bytes> query, std::uint16_t id) {
  if (query->size() > kMaxTcpQuery)
    co_return std::unexpected(EngineError::protocol(text::kQueryTooLongForTcp));
  // Connects through the detour, so the TCP fetch takes the same way out as the UDP session.
  auto stream = co_await outbound->connect_tcp(server);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return co_await fetch_over_stream(**stream, *query, id);
}

}  // namespace

asio::awaitable<EngineResult<Bytes>> exchange_remote(RemoteResolver& r, ByteView query) {
  if (query.size() < kHeaderLen) co_return std::unexpected(EngineError::protocol(text::kQueryTooShort));
  Clock& clock = *r.clock_;

  // Callers may pick equal identifiers, so each query gets one of its own on the shared session. A
  // query that arrives with 12 34 and draws 7 goes out with 00 07, and its reply is returned with
  // 12 34.
  const std::uint16_t id = r.next_id_.fetch_add(1, std::memory_order_relaxed);
  auto copy = std::make_shared<Bytes>(query.begin(), query.end());
  (*copy)[0] = static_cast<std::uint8_t>(id >> 8);
  (*copy)[1] = static_cast<std::uint8_t>(id);
  const std::shared_ptr<const Bytes> wire = copy;

  // Declared before the slot's receiver so that it runs after the receiver is gone.
  PendingSlot slot_guard(r.pending_, id);
  auto [slot_tx, slot_rx] = rt::oneshot<Bytes>();
  {
    // A slot still there for this identifier (65536 queries ago) is closed: its waiter fails.
    std::lock_guard lock(r.pending_->mutex);
    // The slot must be in place before the first send, or a quick reply would find no one waiting
    // and be dropped.
    r.pending_->slots.insert_or_assign(id, std::move(slot_tx));
  }

  // Taken before the first send, so the time spent opening a session counts towards the repeats
  // and the deadline.
  const Clock::Instant t0 = clock.now();
  if (auto sent = co_await r.transmit(wire); !sent) co_return std::unexpected(std::move(sent.error()));

  std::vector<Clock::Instant> points;
  for (const auto repeat : RemoteTiming::kRepeats) points.push_back(t0 + repeat);
  points.push_back(t0 + RemoteTiming::kDeadline);
  std::optional<Bytes> reply;
  // Each point but the last triggers a resend; the last is the deadline and returns, so p never
  // runs past the list.
  for (std::size_t p = 0; !reply; ++p) {
    auto won = co_await rt::select(slot_rx.recv(), clock.sleep_until(points[p]));
    if (won.index() == 0) {
      auto value = std::move(std::get<0>(won));
      // An empty value means the sender was destroyed: the reader ended and cleared the slots, or
      // a newer query took over the identifier.
      if (!value) co_return std::unexpected(EngineError::resolve(text::kSessionClosed));
      reply = std::move(*value);
      break;
    }
    if (p + 1 == points.size()) {
      std::lock_guard lock(r.pending_->mutex);
      r.pending_->slots.erase(id);
      co_return std::unexpected(EngineError::timeout(text::kRemoteTimeout));
    }
    // Repeats keep the same identifier, so a reply to any of the sends will do. If the session has
    // broken meanwhile, transmit opens another.
    if (auto sent = co_await r.transmit(wire); !sent) co_return std::unexpected(std::move(sent.error()));
  }

  if (reply->size() >= kHeaderLen && is_truncated(*reply)) {
    auto fetched = co_await rt::with_timeout(clock, RemoteTiming::kTcpLimit,
                                             fetch_through(r.outbound_, r.server_, wire, id));
    EngineResult<Bytes> tcp =
        fetched ? std::move(*fetched)
                : EngineResult<Bytes>(std::unexpected(EngineError::timeout(text::kRemoteTcpTimeout)));
    // A failed fetch is only logged, and the caller gets the truncated reply.
    if (tcp) {
      reply = std::move(*tcp);
    } else {
      kTransportLog.info(text::kRemoteTcpFailedFmt, kuvo_common::fmt_engine_error(tcp.error()));
    }
  }
  // The query view is read again here, after all the waiting, so the caller must keep its bytes
  // valid until the exchange ends.
  if (reply->size() >= 2) {
    (*reply)[0] = query[0];
    (*reply)[1] = query[1];
  }
  co_return std::move(*reply);
}

asio::awaitable<void> remote_reader_task(std::shared_ptr<DnsAssociation> association,
                                         std::shared_ptr<PendingReplies> pending) {
  std::vector<std::uint8_t> buffer(RemoteTiming::kReaderBuffer);
  for (;;) {
    auto received = co_await association->recv_from(buffer);
    if (!received) {
      kTransportLog.info(text::kReaderEndedFmt, kuvo_common::fmt_engine_error(received.error()));
      // Declared outside the locked block so that the senders are destroyed after the mutex is
      // released: a woken waiter takes the same mutex when its PendingSlot goes.
      std::unordered_map<std::uint16_t, rt::OneshotSender<Bytes>> closing;
      {
        std::lock_guard lock(pending->mutex);
        closing.swap(pending->slots);
      }
      co_return;  // `closing` goes now: every waiter sees its slot closed
    }
    const std::size_t n = *received;
    if (n < kHeaderLen) continue;
    const std::uint16_t id = message_id(ByteView(buffer.data(), n));
    std::optional<rt::OneshotSender<Bytes>> slot;
    {
      std::lock_guard lock(pending->mutex);
      // Finding and removing the slot is one step under the lock, so a second reply, caused by a
      // repeat, finds nothing and is dropped.
      auto node = pending->slots.extract(id);
      if (!node.empty()) slot.emplace(std::move(node.mapped()));
    }
    // Sent without holding the mutex. The result is ignored because the waiter may have given up
    // in the meantime.
    if (slot) (void)slot->send(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
  }
}

}  // namespace kuvo_net::dns
