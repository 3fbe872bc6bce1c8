/*
 * Sends each TCP or UDP flow to the transport that its handler's variant index selects, and moves
 * bytes through whatever that transport handed back. connect_tcp yields a ProxyStream whose reads
 * and writes pick the socket or node stream again on each call, and the stream_ helpers loop over
 * those calls until a whole buffer is done. open_udp yields a UdpAssociation, which must exist
 * before udp_send_to and udp_recv_from can be used on it. Socket failures are turned into IoError
 * here, so callers handle one error family for sockets and node streams alike.
 */
#include "kuvo-transport/outbound.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "kuvo-common/asio_addr.h"
#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/socket/open_socket.h"
#include "kuvo-common/socket_protector.h"
#include "kuvo-transport/direct.h"
#include "kuvo-transport/hysteria2/stream.h"
#include "kuvo-transport/naive/naive_stream.h"
#include "kuvo-transport/naive/naive_udp.h"
#include "kuvo-transport/uot/uot_association.h"

namespace kuvo_transport {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IoError;
using kuvo_common::IoErrorKind;
using kuvo_common::TargetHost;

namespace {

// Cancellation is matched by name and becomes ECANCELED whatever number the platform gives it.
// Other codes pass their raw value as an errno, which is right only for system-category codes.
// asio::error::eof is not one of them (its value, 2, would read as ENOENT), so read_some must deal
// with it before calling this.
IoError io_error_of(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) return IoError::from_errno(ECANCELED);
  return IoError::from_errno(ec.value());
}

// What this build does not carry yet: hysteria2's datagrams, and a node handler made
// without its client.
EngineError transport_missing(std::string_view kind) {
  return EngineError::other(fmt::format("транспорт {} в этой сборке ещё не собран", kind));
}

// The node reaches the target by its name; the flow's resolved address is not used.
asio::awaitable<EngineResult<ProxyStream>> connect_naive(const NaiveOutbound& outbound,
                                                         const TargetHost& target, std::uint16_t port) {
  if (!outbound.client) co_return std::unexpected(transport_missing("naive"));
  auto stream = co_await naive::open_naive_stream(outbound.client, target, port);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The pointer type picks the ProxyStream constructor, and so the variant alternative that later
  // routes read_some and write_some.
  co_return ProxyStream(std::move(*stream));
}

// As with naive, the target is handed over as given, name or address, with no lookup on this side.
asio::awaitable<EngineResult<ProxyStream>> connect_hysteria2_tcp(const Hysteria2Outbound& outbound,
                                                                 const TargetHost& target,
                                                                 std::uint16_t port) {
  if (!outbound.client) co_return std::unexpected(transport_missing("hysteria2"));
  auto stream = co_await open_hysteria2_stream(outbound.client, target, port);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return ProxyStream(std::move(*stream));
}

std::string target_text(const TargetHost& host, std::uint16_t port) {
  return fmt::format("{}:{}", host.to_string(), port);
}

}  // namespace

// Tries the socket, then naive, and takes the rest as Hysteria2. A fourth alternative in the
// variant would make std::get throw here and in write_some, so both need a branch for it.
asio::awaitable<std::expected<std::size_t, IoError>> ProxyStream::read_some(std::span<std::uint8_t> buffer) {
  if (auto* socket = direct()) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    // Asio reports the peer's orderly close as an error; here it becomes a successful 0. An empty
    // buffer also gives 0 on a socket, so callers must pass a non-empty one to tell the end of the
    // stream.
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(io_error_of(ec));
    co_return n;
  }
  if (auto* naive = std::get_if<Naive>(&kind_)) co_return co_await (*naive)->read_some(buffer);
  co_return co_await std::get<Hysteria2>(kind_)->read_some(buffer);
}

// May take fewer bytes than offered; a caller that needs all of them sent goes through
// stream_write_all.
asio::awaitable<std::expected<std::size_t, IoError>> ProxyStream::write_some(
    std::span<const std::uint8_t> bytes) {
  if (auto* socket = direct()) {
    auto [ec, n] = co_await socket->async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(io_error_of(ec));
    co_return n;
  }
  if (auto* naive = std::get_if<Naive>(&kind_)) co_return co_await (*naive)->write_some(bytes);
  co_return co_await std::get<Hysteria2>(kind_)->write_some(bytes);
}

asio::awaitable<std::expected<void, IoError>> stream_read_exact(ProxyStream& stream,
                                                                std::span<std::uint8_t> buffer) {
  // The span shrinks from the front by what arrived: for 10 bytes, reads of 4 and 6 leave 6 and
  // then 0. An empty buffer succeeds without touching the stream.
  while (!buffer.empty()) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // An ended stream keeps returning 0, so without this check the loop would never finish. Bytes
    // read before the end stay in the caller's buffer, but their count is not reported.
    if (*n == 0) co_return std::unexpected(IoError::with_text(IoErrorKind::UnexpectedEof, "early eof"));
    buffer = buffer.subspan(*n);
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> stream_write_all(ProxyStream& stream,
                                                               std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await stream.write_some(bytes);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // No progress on a non-empty span would otherwise repeat the same write forever.
    if (*n == 0) co_return std::unexpected(IoError::of_kind(IoErrorKind::WriteZero));
    bytes = bytes.subspan(*n);
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> stream_write_all_pieces(
    ProxyStream& stream, std::span<const std::span<const std::uint8_t>> pieces) {
  if (auto* socket = stream.direct()) {
    // The buffers only point into the pieces, so the caller's memory must stay valid until this
    // coroutine completes. No other write may run on the socket meanwhile, or the bytes could
    // interleave.
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (const auto& piece : pieces) buffers.emplace_back(piece.data(), piece.size());
    // async_write repeats short writes itself and ends with everything sent or an error, so the
    // count adds nothing.
    auto [ec, n] =
        co_await asio::async_write(*socket, buffers, asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(io_error_of(ec));
    co_return std::expected<void, IoError>{};
  }
  // Node streams take one span per write, so pieces go one after another and empty ones are
  // skipped by stream_write_all. After a failure, earlier pieces may already be sent.
  for (const auto& piece : pieces) {
    auto written = co_await stream_write_all(stream, piece);
    if (!written) co_return written;
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<EngineResult<ProxyStream>> connect_tcp(
    const std::optional<kuvo_common::SocketAddr>& destination, const OutboundHandler& handler,
    const TargetHost& target, std::uint16_t port, kuvo_common::runtime::Clock& clock) {
  // Only Direct leaves the switch; the other kinds return inside it and never look at
  // `destination`.
  switch (outbound_kind(handler)) {
    case OutboundKind::Reject: co_return std::unexpected(EngineError::refused_by_rule());
    case OutboundKind::Naive:
      co_return co_await connect_naive(std::get<NaiveOutbound>(handler), target, port);
    case OutboundKind::Hysteria2:
      co_return co_await connect_hysteria2_tcp(std::get<Hysteria2Outbound>(handler), target, port);
    case OutboundKind::Direct: break;
  }
  kuvo_common::SocketAddr address;
  if (destination) {
    address = *destination;
  } else if (const auto* ip = target.ip()) {
    address = {*ip, port};
  } else {
    co_return std::unexpected(
        EngineError::resolve(fmt::format("{}: имя не разрешено", target_text(target, port))));
  }
  auto connected = co_await connect_direct_within(address, &clock, kDirectConnectLimit);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return ProxyStream(std::move(*connected));
}

asio::awaitable<EngineResult<UdpAssociation>> open_udp(const OutboundHandler& handler,
                                                       const TargetHost& target, std::uint16_t port) {
  switch (outbound_kind(handler)) {
    case OutboundKind::Reject: co_return std::unexpected(EngineError::refused_by_rule());
    case OutboundKind::Naive: {
      const auto& naive = std::get<NaiveOutbound>(handler);
      if (!naive.client) co_return std::unexpected(transport_missing("naive"));
      auto association = co_await naive::open_naive_udp(naive.client, target, port, true);
      if (!association) co_return std::unexpected(std::move(association.error()));
      co_return UdpAssociation(std::move(*association));
    }
    case OutboundKind::Hysteria2: co_return std::unexpected(transport_missing("hysteria2"));
    case OutboundKind::Direct: break;
  }
  // A name is sent to only after it is resolved to an address, usually IPv4.
  const bool v6 = target.ip() && target.ip()->is_v6();
  // The address family is fixed for the socket's whole life, and a name target gets IPv4. Port 0
  // lets the system choose a free local port.
  const asio::ip::udp::endpoint local(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0);
  auto socket = std::make_shared<asio::ip::udp::socket>(co_await asio::this_coro::executor);
  asio::error_code ec = kuvo_common::open_socket(*socket, local.protocol());
  // Bind runs only on an opened socket and reuses `ec`, so the one check below covers both steps.
  if (!ec) socket->bind(local, ec);
  if (ec) co_return std::unexpected(EngineError::io(io_error_of(ec)));
  // No loopback exception here: the target may be anything.
  if (kuvo_common::protect_socket(socket->native_handle()) == false) {
    // Nothing has been sent yet at this point, and returning drops the last owner, which closes
    // the socket.
    co_return std::unexpected(EngineError::other(std::string(kNotProtectedText)));
  }
  co_return UdpAssociation(std::move(socket));
}

asio::awaitable<EngineResult<void>> udp_send_to(UdpAssociation& association, const TargetHost& destination,
                                                std::uint16_t port, std::span<const std::uint8_t> payload) {
  if (auto* uot = std::get_if<UdpAssociation::Uot>(&association.kind())) {
    co_return co_await (*uot)->send_to(destination, port, payload);
  }
  // With Uot handled above, a null here means the association holds no direct socket, as with the
  // Hysteria2 alternative.
  auto* socket = association.direct();
  if (!socket) co_return std::unexpected(transport_missing("hysteria2"));
  const auto* ip = destination.ip();
  // A socket needs an address, so the caller must resolve a name before sending; the Uot branch
  // above takes names as they are.
  if (!ip) {
    co_return std::unexpected(
        EngineError::resolve(fmt::format("{}: имя не разрешено", target_text(destination, port))));
  }
  const asio::ip::udp::endpoint to(kuvo_common::to_asio(*ip), port);
  // A datagram is sent whole or fails, so `n` is not compared with the payload size.
  auto [ec, n] = co_await socket->async_send_to(asio::buffer(payload.data(), payload.size()), to,
                                                asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(EngineError::io(io_error_of(ec)));
  co_return EngineResult<void>{};
}

asio::awaitable<EngineResult<UdpReceived>> udp_recv_from(UdpAssociation& association,
                                                         std::span<std::uint8_t> buffer) {
  if (auto* uot = std::get_if<UdpAssociation::Uot>(&association.kind())) {
    auto received = co_await (*uot)->recv_from(buffer);
    if (!received) co_return std::unexpected(std::move(received.error()));
    co_return UdpReceived{received->size, std::move(received->source), received->port};
  }
  auto* socket = association.direct();
  if (!socket) co_return std::unexpected(transport_missing("hysteria2"));
  // Filled in when the receive completes; it lives in the coroutine frame, so it stays valid
  // across the suspension.
  asio::ip::udp::endpoint from;
  auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                                     asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(EngineError::io(io_error_of(ec)));
  // A size of 0 is a valid empty datagram, not an end of stream as it is for ProxyStream.
  co_return UdpReceived{n, TargetHost(kuvo_common::from_asio(from.address())), from.port()};
}

}  // namespace kuvo_transport
