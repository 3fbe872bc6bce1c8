#pragma once
// The asio driver of the QUIC client: one Endpoint per UDP socket runs all its
// connections on one strand, with a receive loop that hands each datagram to the
// connection its destination id names, one timer at the earliest deadline, and sends
// flushed after every step. Callers' coroutines post their stream operations to the
// strand and wait there for the connection to change, so no operation hops per byte.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "kuvo-common/runtime/notify.h"
#include "kuvo-quic/connection.h"
#include "kuvo-quic/driver/udp_socket.h"

namespace kuvo_quic {

class EndpointConnection;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Starts the receive loop on `executor`; the endpoint lives until stop() and the last
  // connection handle are gone.
  static std::shared_ptr<Endpoint> start(asio::any_io_executor executor,
                                         std::unique_ptr<UdpSocketInterface> socket);
  ~Endpoint();

  // What the one new attempt after a Version Negotiation starts from: a fresh session in
  // the version it names, and fresh ids.
  struct Reattempt {
    std::unique_ptr<CryptoSession> session;
    ConnectionIds ids;
  };
  using ReattemptOpener = std::function<std::expected<Reattempt, QuicTlsError>(std::uint32_t version)>;

  // A connection to `server`, once its handshake completed; its close reason otherwise.
  // With `reopen`, a Version Negotiation leads to one new attempt through it.
  asio::awaitable<std::expected<std::shared_ptr<EndpointConnection>, CloseReason>> connect(
      asio::ip::udp::endpoint server, std::unique_ptr<CryptoSession> session, ConnectionIds ids,
      TransportSettings settings, ReattemptOpener reopen = {});
  // Closes every connection with code 0 and ends the loops: the receive loop at once, the
  // timer once the closing connections are done, so the socket goes with the last handle.
  void stop();

 private:
  friend class EndpointConnection;
  struct Entry {
    std::unique_ptr<Connection> connection;
    asio::ip::udp::endpoint server;
    bool held = true;  // a caller still has it: its close reason stays readable
  };

  Endpoint(asio::any_io_executor executor, std::unique_ptr<UdpSocketInterface> socket);
  asio::awaitable<void> receive_loop();
  asio::awaitable<void> timer_loop();
  // After any step: sends what the connections have, re-arms the timer, wakes waiters.
  void step_done();
  std::size_t send_all();
  // Waits for a full socket to take the datagram it refused, then sends on.
  asio::awaitable<void> send_when_writable();
  void rearm();
  static QuicTime now();
  // Resumes on the strand once something changed.
  asio::awaitable<void> changed();

  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<UdpSocketInterface> socket_;
  std::unique_ptr<UdpPoller> poller_;
  asio::steady_timer timer_;
  std::optional<QuicTime> armed_;  // the deadline the timer waits for
  kuvo_common::runtime::Notify changed_;
  std::map<std::vector<std::uint8_t>, Entry> connections_;  // by our source id
  bool stopped_ = false;
  // The datagram a full socket refused, sent before any other once it is writable.
  struct Blocked {
    asio::ip::udp::endpoint destination;
    std::vector<std::uint8_t> bytes;
  };
  std::optional<Blocked> blocked_;
};

// A caller's handle on one connection; every operation runs on the endpoint's strand.
// The last handle dropped closes the connection with code 0.
class EndpointConnection {
 public:
  EndpointConnection(std::shared_ptr<Endpoint> endpoint, std::vector<std::uint8_t> key)
      : endpoint_(std::move(endpoint)), key_(std::move(key)) {}
  ~EndpointConnection();

  // Wait for stream credit.
  asio::awaitable<std::expected<std::uint64_t, StreamError>> open_bi();
  asio::awaitable<std::expected<std::uint64_t, StreamError>> open_uni();
  // Resets the sending half and stops the receiving half with `code`, as asked, without
  // waiting: for a stream dropped before its end (endpoint_streams.cpp).
  void abort_stream(std::uint64_t id, std::uint64_t code, bool reset_send, bool stop_receive);
  // Waits until every byte is taken.
  asio::awaitable<std::expected<void, StreamError>> write(std::uint64_t id,
                                                          std::span<const std::uint8_t> bytes);
  asio::awaitable<std::expected<void, StreamError>> finish(std::uint64_t id);
  // Waits for bytes or the end; {0, true} at the end.
  asio::awaitable<std::expected<ReadResult, StreamError>> read(std::uint64_t id, std::span<std::uint8_t> out);
  // The largest datagram one packet carries; 0 when the peer takes none or it is gone.
  asio::awaitable<std::size_t> max_datagram_size();
  // Queues a datagram and returns at once (a full queue drops its oldest).
  asio::awaitable<std::expected<void, DatagramError>> send_datagram(std::vector<std::uint8_t> datagram);
  // Waits for the next datagram; fails once the connection is closed.
  asio::awaitable<std::expected<std::vector<std::uint8_t>, DatagramError>> read_datagram();
  asio::awaitable<void> close(std::uint64_t code, std::string reason);
  asio::awaitable<std::optional<CloseReason>> close_reason();
  // The protocol TLS agreed on; empty once the connection is gone.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> alpn();
  // The 1-RTT key updates so far, ours and the peer's; 0 once the connection is gone.
  asio::awaitable<std::uint64_t> key_updates();

 private:
  Connection* connection();
  asio::awaitable<std::expected<std::uint64_t, StreamError>> open_stream(bool bidirectional);
  std::shared_ptr<Endpoint> endpoint_;
  std::vector<std::uint8_t> key_;
};

}  // namespace kuvo_quic
