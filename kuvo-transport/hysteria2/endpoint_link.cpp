/*
 * Adapts the QUIC driver to the link and dialer interfaces of hysteria2. Stream calls are
 * forwarded to connection_ and their failures pass through link_error(), so callers deal only with
 * the link's own error kinds. dial() draws connection ids, opens a TLS session, connects through
 * the endpoint and wraps the result in a link.
 */
#include "kuvo-transport/hysteria2/endpoint_link.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>

#include "kuvo-quic/close_reason.h"
#include "kuvo-quic/version.h"

namespace kuvo_transport::hysteria2 {

namespace {

// Our connection ids: 8 random bytes.
constexpr std::size_t kConnectionIdLength = 8;

// Only the loss of the whole connection becomes Closed; the other kinds become Stream, which lets
// a caller tell a dead connection from one failed stream. A peer's code is kept in the text: a
// reset with code 5 reads "stream reset by peer: error 5".
LinkError link_error(const kuvo_quic::StreamError& error) {
  using kuvo_quic::StreamErrorKind;
  switch (error.kind) {
    case StreamErrorKind::ConnectionClosed: return {LinkErrorKind::Closed, "connection lost"};
    case StreamErrorKind::ResetByPeer:
      return {LinkErrorKind::Stream, fmt::format("stream reset by peer: error {}", error.code)};
    case StreamErrorKind::StoppedByPeer:
      return {LinkErrorKind::Stream, fmt::format("sending stopped by peer: error {}", error.code)};
    case StreamErrorKind::Finished: return {LinkErrorKind::Stream, "closed stream"};
    // These three kinds share the general text after the switch.
    case StreamErrorKind::Blocked:
    case StreamErrorKind::UnknownStream:
    case StreamErrorKind::WrongDirection: break;
  }
  return {LinkErrorKind::Stream, "unknown stream"};
}

kuvo_quic::ConnectionId random_id() {
  std::array<std::uint8_t, kConnectionIdLength> bytes;
  RAND_bytes(bytes.data(), bytes.size());
  // The dereference relies on the length being acceptable: QUIC version 1 allows ids of up to 20
  // bytes, and this one has 8.
  return *kuvo_quic::ConnectionId::from(bytes);
}

}  // namespace

asio::awaitable<LinkResult<std::uint64_t>> EndpointLink::open_bi() {
  auto id = co_await connection_->open_bi();
  if (!id) co_return std::unexpected(link_error(id.error()));
  co_return *id;
}

asio::awaitable<LinkResult<std::uint64_t>> EndpointLink::open_uni() {
  auto id = co_await connection_->open_uni();
  if (!id) co_return std::unexpected(link_error(id.error()));
  co_return *id;
}

asio::awaitable<LinkResult<void>> EndpointLink::write(std::uint64_t stream,
                                                      std::span<const std::uint8_t> bytes) {
  auto written = co_await connection_->write(stream, bytes);
  if (!written) co_return std::unexpected(link_error(written.error()));
  co_return LinkResult<void>{};
}

asio::awaitable<LinkResult<void>> EndpointLink::finish(std::uint64_t stream) {
  auto done = co_await connection_->finish(stream);
  if (!done) co_return std::unexpected(link_error(done.error()));
  co_return LinkResult<void>{};
}

asio::awaitable<LinkResult<LinkRead>> EndpointLink::read(std::uint64_t stream, std::span<std::uint8_t> out) {
  auto read = co_await connection_->read(stream, out);
  if (!read) co_return std::unexpected(link_error(read.error()));
  // The end of the stream is reported through fin next to the byte count, not as an error, so
  // callers must check both.
  co_return LinkRead{.bytes = read->bytes, .fin = read->fin};
}

void EndpointLink::abort(std::uint64_t stream, bool reset_send, bool stop_receive) {
  // The application error code is fixed at 0; the two flags choose which directions of the stream
  // are given up.
  connection_->abort_stream(stream, 0, reset_send, stop_receive);
}

asio::awaitable<void> EndpointLink::close(std::uint64_t code, std::string reason) {
  co_await connection_->close(code, std::move(reason));
}

asio::awaitable<std::optional<std::string>> EndpointLink::close_reason() {
  auto reason = co_await connection_->close_reason();
  // An empty result means the connection is still open. Hysteria2Client::connect() relies on this
  // to decide whether its cached link can be reused.
  if (!reason) co_return std::nullopt;
  co_return kuvo_quic::describe(*reason);
}

asio::awaitable<std::expected<std::shared_ptr<QuicLink>, DialError>> EndpointDialer::dial() {
  // The same ids must go to the transport parameters and to connect(): QUIC has the peer compare
  // the source id in the parameters with the one in the packet headers, and a mismatch fails the
  // handshake.
  const kuvo_quic::ConnectionIds ids{random_id(), random_id()};
  auto session = config_->open_session(kuvo_quic::kQuicV1, server_name_,
                                       kuvo_quic::client_transport_parameters(settings_, ids.source));
  // No connection has been requested from the endpoint yet, hence started = false; failures from
  // connect() below carry true. The client picks its error text by this flag.
  if (!session) co_return std::unexpected(DialError{.started = false, .text = session.error().text()});
  auto connection = co_await endpoint_->connect(node_, std::move(*session), ids, settings_);
  if (!connection)
    co_return std::unexpected(DialError{.started = true, .text = kuvo_quic::describe(connection.error())});
  co_return std::make_shared<EndpointLink>(std::move(*connection));
}

}  // namespace kuvo_transport::hysteria2
