/*
 * Runs QUIC connections over one UDP socket on Asio, with all shared state touched on a single
 * strand. One coroutine feeds received datagrams to the connection whose id they carry, another
 * fires the connections' timers, and the application's calls move onto the strand before they
 * touch a connection. After a change, step_done sends what is due, frees finished connections,
 * sets the timer and wakes waiters. Calls that cannot proceed wait in changed() and then look
 * their connection up again by key, because it may have been freed meanwhile.
 */
#include "kuvo-quic/driver/endpoint.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <chrono>

namespace kuvo_quic {
namespace {

// Datagrams taken per receive poll, and their buffer size (we never open more).
constexpr std::size_t kReceiveBatch = 16;
constexpr std::size_t kReceiveBuffer = 2048;
constexpr std::size_t kSendBuffer = 1500;

// The type is expected<void>, so it serves write and finish; calls that return a value build the
// same error themselves.
std::expected<void, StreamError> closed_error() {
  return std::unexpected(StreamError{StreamErrorKind::ConnectionClosed});
}

// The destination id of a datagram for us: long headers carry its length, short ones
// have ours, `length` bytes.
std::optional<std::vector<std::uint8_t>> destination_of(std::span<const std::uint8_t> datagram,
                                                        std::size_t length) {
  if (datagram.empty()) return std::nullopt;
  if ((datagram[0] & 0x80) != 0) {
    // A long header has one byte of flags, four of version, the id's length in byte 5 and the id
    // from byte 6. With a length of 8 the datagram needs at least 14 bytes. Both size tests come
    // before the copy, and the first also protects the read of byte 5.
    if (datagram.size() < 6 || datagram.size() < 6u + datagram[5]) return std::nullopt;
    return std::vector<std::uint8_t>(datagram.begin() + 6, datagram.begin() + 6 + datagram[5]);
  }
  // A short header does not say how long its id is, so the caller supplies the length of the key
  // it compares with.
  if (datagram.size() < 1 + length) return std::nullopt;
  return std::vector<std::uint8_t>(datagram.begin() + 1,
                                   datagram.begin() + 1 + static_cast<std::ptrdiff_t>(length));
}

}  // namespace

// The timer starts at the far end of the clock, so the first wait lasts until rearm sets a real
// deadline.
Endpoint::Endpoint(asio::any_io_executor executor, std::unique_ptr<UdpSocketInterface> socket)
    : strand_(asio::make_strand(executor)),
      socket_(std::move(socket)),
      poller_(socket_->create_poller()),
      timer_(strand_, std::chrono::steady_clock::time_point::max()) {}

Endpoint::~Endpoint() = default;

// Each lambda holds a shared pointer, so the endpoint lives as long as either loop runs. Dropping
// the returned pointer does not end them; stop() does.
std::shared_ptr<Endpoint> Endpoint::start(asio::any_io_executor executor,
                                          std::unique_ptr<UdpSocketInterface> socket) {
  std::shared_ptr<Endpoint> endpoint(new Endpoint(executor, std::move(socket)));
  asio::co_spawn(
      endpoint->strand_, [self = endpoint]() { return self->receive_loop(); }, asio::detached);
  asio::co_spawn(
      endpoint->strand_, [self = endpoint]() { return self->timer_loop(); }, asio::detached);
  return endpoint;
}

// Time is counted from the steady clock's own epoch, so rearm can turn a deadline straight back
// into a time point for the timer.
QuicTime Endpoint::now() {
  return std::chrono::duration_cast<QuicTime>(std::chrono::steady_clock::now().time_since_epoch());
}

void Endpoint::stop() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    // Set first, because step_done then frees closed connections even if a handle still holds
    // them. The step comes before the cancels so that the closing datagrams are offered to the
    // socket.
    self->stopped_ = true;
    for (auto& [key, entry] : self->connections_) entry.connection->close(now(), 0, "");
    self->step_done();
    self->poller_->cancel();
    self->timer_.cancel();
  });
}

std::size_t Endpoint::send_all() {
  // While a datagram waits for the socket, the connections keep theirs: a full socket
  // that dropped them would cost a loss and a window cut per burst.
  if (blocked_) return 0;
  std::array<std::uint8_t, kSendBuffer> buffer;
  std::size_t sent = 0;
  for (auto& [key, entry] : connections_) {
    for (;;) {
      const std::size_t size = entry.connection->poll_transmit(now(), buffer);
      if (size == 0) break;
      const auto datagram = std::span<const std::uint8_t>(buffer.data(), size);
      auto result = socket_->try_send(UdpTransmit{entry.server, std::nullopt, datagram});
      if (!result && result.error() == asio::error::would_block) {
        // poll_transmit has already handed this datagram over and the buffer is local, so the
        // bytes are copied to outlive this call. Setting blocked_ also keeps a second writer
        // coroutine from starting.
        blocked_ = Blocked{entry.server, std::vector<std::uint8_t>(datagram.begin(), datagram.end())};
        asio::co_spawn(
            strand_, [self = shared_from_this()] { return self->send_when_writable(); }, asio::detached);
        // Leaves the outer loop as well: later connections keep their data until the socket
        // drains. The blocked datagram is not in the count.
        return sent;
      }
      // Any other error loses the datagram: recovery sends its frames again.
      ++sent;
    }
  }
  return sent;
}

asio::awaitable<void> Endpoint::send_when_writable() {
  while (blocked_) {
    if (co_await poller_->writable()) co_return;
    // The wait may resume elsewhere, and blocked_ belongs to the strand.
    co_await asio::dispatch(strand_, asio::use_awaitable);
    auto result = socket_->try_send(UdpTransmit{blocked_->destination, std::nullopt, blocked_->bytes});
    if (!result && result.error() == asio::error::would_block) continue;
    // Must be cleared before step_done, whose send_all returns at once while blocked_ is set. That
    // call then sends what the connections held back.
    blocked_.reset();
  }
  step_done();
}

// To be called on the strand after anything that may have changed a connection. Sending comes
// first so that the timer is set from the deadlines it leaves behind, and waiters are woken last,
// when the state has settled. It may erase connections, so pointers to them should be looked up
// again afterwards.
void Endpoint::step_done() {
  send_all();
  for (auto it = connections_.begin(); it != connections_.end();) {
    // A closed connection stays while its handle exists, so that close_reason() can still be
    // asked. A stopped endpoint frees it regardless, and the handle then finds nothing.
    const bool done = it->second.connection->is_closed() && (stopped_ || !it->second.held);
    it = done ? connections_.erase(it) : std::next(it);
  }
  rearm();
  changed_.notify_waiters();
}

// Wakes on a change to any connection, not just the caller's, so callers loop and test their own
// condition again.
asio::awaitable<void> Endpoint::changed() {
  co_await changed_.notified();
  // The wake-up resumes on the caller's executor: back onto the strand.
  co_await asio::dispatch(strand_, asio::use_awaitable);
}

asio::awaitable<void> Endpoint::receive_loop() {
  std::vector<std::vector<std::uint8_t>> storage(kReceiveBatch, std::vector<std::uint8_t>(kReceiveBuffer));
  // The spans point into storage, which therefore must not be resized while the loop runs.
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<UdpReceiveMeta> meta(kReceiveBatch);
  while (!stopped_) {
    const UdpReceivePoll poll = socket_->poll_receive(buffers, meta);
    // A socket error ends the loop. An empty inner value only means that nothing has arrived yet.
    if (!poll) co_return;
    if (!poll->has_value()) {
      if (co_await poller_->readable()) co_return;
      co_await asio::dispatch(strand_, asio::use_awaitable);
      continue;
    }
    for (std::size_t i = 0; i < **poll; ++i) {
      const auto datagram = std::span<const std::uint8_t>(storage[i]).first(meta[i].length);
      for (auto& [key, entry] : connections_) {
        // Worked out anew for each connection, since the key's size decides how a short header is
        // read. A datagram that matches no key is dropped.
        auto destination = destination_of(datagram, key.size());
        if (destination && *destination == key) entry.connection->handle_datagram(now(), datagram);
      }
    }
    // One step for the whole batch, so replies to as many as 16 datagrams are gathered. It also
    // keeps erasures out of the loop over connections_ above.
    step_done();
  }
}

asio::awaitable<void> Endpoint::timer_loop() {
  // Goes on after stop() until the last connection is freed, because closing connections still
  // need their timeouts.
  while (!stopped_ || !connections_.empty()) {
    asio::error_code error;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error) continue;  // re-armed for another deadline
    armed_.reset();
    for (auto& [key, entry] : connections_) {
      auto t = entry.connection->next_timeout();
      // The timer stands for the earliest deadline of all connections, so each one is checked for
      // being due.
      if (t && *t <= now()) entry.connection->handle_timeout(now());
    }
    step_done();
  }
}

void Endpoint::rearm() {
  std::optional<QuicTime> earliest;
  for (auto& [key, entry] : connections_) {
    auto t = entry.connection->next_timeout();
    if (t && (!earliest || *t < *earliest)) earliest = t;
  }
  if (earliest == armed_) return;
  armed_ = earliest;
  // Moving the expiry ends the pending wait, and the loop waits again for the new one.
  timer_.expires_at(earliest ? std::chrono::steady_clock::time_point(
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(*earliest))
                             : std::chrono::steady_clock::time_point::max());
}

asio::awaitable<std::expected<std::shared_ptr<EndpointConnection>, CloseReason>> Endpoint::connect(
    asio::ip::udp::endpoint server, std::unique_ptr<CryptoSession> session, ConnectionIds ids,
    TransportSettings settings, ReattemptOpener reopen) {
  co_await asio::dispatch(strand_, asio::use_awaitable);
  // The key is our source id, which the server puts as the destination on its datagrams;
  // receive_loop matches on it.
  std::vector<std::uint8_t> key(ids.source.view().begin(), ids.source.view().end());
  auto& entry = connections_[key];
  entry.server = server;
  entry.connection = std::make_unique<Connection>(std::move(session), ids, settings, now());
  step_done();
  for (;;) {
    // Looked up again after every wait: a stopping endpoint frees closed connections.
    auto it = connections_.find(key);
    if (it == connections_.end()) {
      co_return std::unexpected(CloseReason{CloseKind::Application, false, 0, 0, "endpoint stopping"});
    }
    Connection& c = *it->second.connection;
    if (c.handshake_complete()) break;
    // Tested before close_reason, because a connection ended by Version Negotiation has both.
    // Without a reopen function it falls through and fails with that reason. version is a copy, so
    // it stays valid after the erase below frees c.
    if (const auto version = c.next_attempt_version(); version && reopen) {
      // The one new attempt: its own session and ids; no further Version Negotiation
      // leads to another, as the connection in that version refuses one.
      auto next = reopen(*version);
      reopen = nullptr;
      if (!next) {
        connections_.erase(it);
        co_return std::unexpected(
            CloseReason{CloseKind::VersionNegotiation, false, 0, 0, std::string(next.error().text())});
      }
      // From here on it and c are invalid. The new attempt has its own source id, so key changes
      // too, and the loop finds the new entry by it.
      connections_.erase(it);
      key.assign(next->ids.source.view().begin(), next->ids.source.view().end());
      auto& again = connections_[key];
      again.server = server;
      again.connection =
          std::make_unique<Connection>(std::move(next->session), next->ids, settings, now(), *version);
      step_done();
      continue;
    }
    if (c.close_reason()) {
      // No handle will be made for this connection, so the next step_done may free it once it is
      // closed.
      it->second.held = false;
      co_return std::unexpected(*c.close_reason());
    }
    co_await changed();
  }
  co_return std::make_shared<EndpointConnection>(shared_from_this(), std::move(key));
}

// A destructor cannot wait for the strand, so the work is dispatched with copies of the endpoint
// and key; this object may be gone when it runs. The connection is closed with code 0 if it is
// still there.
EndpointConnection::~EndpointConnection() {
  asio::dispatch(endpoint_->strand_, [endpoint = endpoint_, key = key_] {
    auto it = endpoint->connections_.find(key);
    if (it == endpoint->connections_.end()) return;
    it->second.held = false;
    it->second.connection->close(Endpoint::now(), 0, "");
    endpoint->step_done();
  });
}

// Call on the strand only. Null means the connection was freed. The pointer is good until the next
// wait or step_done, so loops fetch it again on each pass.
Connection* EndpointConnection::connection() {
  auto it = endpoint_->connections_.find(key_);
  return it == endpoint_->connections_.end() ? nullptr : it->second.connection.get();
}

asio::awaitable<std::expected<std::uint64_t, StreamError>> EndpointConnection::open_bi() {
  return open_stream(true);
}

asio::awaitable<std::expected<std::uint64_t, StreamError>> EndpointConnection::open_uni() {
  return open_stream(false);
}

asio::awaitable<std::expected<std::uint64_t, StreamError>> EndpointConnection::open_stream(
    bool bidirectional) {
  co_await asio::dispatch(endpoint_->strand_, asio::use_awaitable);
  for (;;) {
    Connection* c = connection();
    if (c == nullptr) co_return std::unexpected(StreamError{StreamErrorKind::ConnectionClosed});
    auto id = bidirectional ? c->open_bi() : c->open_uni();
    if (id || id.error().kind != StreamErrorKind::Blocked) {
      endpoint_->step_done();
      co_return id;
    }
    // The refused open may have queued a STREAMS_BLOCKED frame, which this sends before waiting
    // for the peer to raise the limit.
    endpoint_->step_done();
    co_await endpoint_->changed();
  }
}

// Returns once all bytes are in the send buffer, not when they are acknowledged. The span is not
// copied up front, so the caller's memory must stay valid until then. After an error, bytes taken
// by earlier passes remain queued and their number is not reported.
asio::awaitable<std::expected<void, StreamError>> EndpointConnection::write(
    std::uint64_t id, std::span<const std::uint8_t> bytes) {
  co_await asio::dispatch(endpoint_->strand_, asio::use_awaitable);
  while (!bytes.empty()) {
    Connection* c = connection();
    if (c == nullptr) co_return closed_error();
    auto taken = c->write(id, bytes);
    if (!taken) co_return std::unexpected(taken.error());
    // If 4096 of 10000 bytes are taken, 5904 remain for the next pass. A pass that takes 0 simply
    // waits for room.
    bytes = bytes.subspan(*taken);
    endpoint_->step_done();
    if (!bytes.empty()) co_await endpoint_->changed();
  }
  co_return std::expected<void, StreamError>();
}

asio::awaitable<std::expected<void, StreamError>> EndpointConnection::finish(std::uint64_t id) {
  co_await asio::dispatch(endpoint_->strand_, asio::use_awaitable);
  Connection* c = connection();
  if (c == nullptr) co_return closed_error();
  auto done = c->finish(id);
  endpoint_->step_done();
  co_return done;
}

asio::awaitable<std::expected<ReadResult, StreamError>> EndpointConnection::read(
    std::uint64_t id, std::span<std::uint8_t> out) {
  co_await asio::dispatch(endpoint_->strand_, asio::use_awaitable);
  for (;;) {
    Connection* c = connection();
    if (c == nullptr) co_return std::unexpected(StreamError{StreamErrorKind::ConnectionClosed});
    auto r = c->read(id, out);
    // No bytes and no fin means nothing is ready yet, so the call waits; an empty out therefore
    // waits for the end or an error. After a successful read, the step sends any credit the read
    // released.
    if (!r || r->bytes > 0 || r->fin) {
      endpoint_->step_done();
      co_return r;
    }
    co_await endpoint_->changed();
  }
}

asio::awaitable<std::size_t> EndpointConnection::max_datagram_size() {
  co_await asio::dispatch(endpoint_->strand_, asio::use_awaitable);
  Connection* c = connection();
  co_return c == nullptr ? 0 : c->max_datagram_size();
}

// The datagram is taken by value so that it survives the switch to the strand. Unlike write, this
// does not wait for room.
asio::awaitable<std::expected<void, DatagramError>> EndpointConnection::send_datagram(
    std::vector<std::uint8_t> datagram) {
  co_await asio::dispatch(endpoint_->strand_, asio::use_awaitable);
  Connection* c = connection();
  if (c == nullptr) co_return std::unexpected(DatagramError{DatagramErrorKind::ConnectionLost});
  auto queued = c->send_datagram(datagram);
  if (queued) endpoint_->step_done();
  co_return queued;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, DatagramError>> EndpointConnection::read_datagram() {
  co_await asio::dispatch(endpoint_->strand_, asio::use_awaitable);
  for (;;) {
    Connection* c = connection();
    // The close reason is tested before the queue, so datagrams still unread when the connection
    // closes are not handed out.
    if (c == nullptr || c->close_reason()) {
      co_return std::unexpected(DatagramError{DatagramErrorKind::ConnectionLost});
    }
    if (auto datagram = c->read_datagram()) co_return std::move(*datagram);
    co_await endpoint_->changed();
  }
}

asio::awaitable<void> EndpointConnection::close(std::uint64_t code, std::string reason) {
  co_await asio::dispatch(endpoint_->strand_, asio::use_awaitable);
  if (Connection* c = connection()) c->close(Endpoint::now(), code, reason);
  endpoint_->step_done();
}

// An empty result means either that the connection is still open or that it has been freed
// already; the caller cannot tell which.
asio::awaitable<std::optional<CloseReason>> EndpointConnection::close_reason() {
  co_await asio::dispatch(endpoint_->strand_, asio::use_awaitable);
  Connection* c = connection();
  co_return c == nullptr ? std::optional<CloseReason>() : c->close_reason();
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> EndpointConnection::alpn() {
  co_await asio::dispatch(endpoint_->strand_, asio::use_awaitable);
  Connection* c = connection();
  co_return c == nullptr ? std::nullopt : c->alpn();
}

asio::awaitable<std::uint64_t> EndpointConnection::key_updates() {
  co_await asio::dispatch(endpoint_->strand_, asio::use_awaitable);
  Connection* c = connection();
  co_return c == nullptr ? 0 : c->key_updates();
}

}  // namespace kuvo_quic
