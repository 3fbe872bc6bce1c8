/*
 * Ties one owned stream to its session state and runs each send and receive through the shared
 * frame coroutines, with a Port adapting the stream to them.
 */
#include "kuvo-transport/uot/uot_association.h"

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-transport/uot/uot_io.h"

namespace kuvo_transport {

using kuvo_common::EngineResult;
using kuvo_common::IoError;
using kuvo_common::IoErrorKind;
using kuvo_common::TargetHost;

UotAssociation::UotAssociation(std::unique_ptr<kuvo_common::runtime::ByteStream> stream, UotVersion version,
                               bool connect, TargetHost destination, std::uint16_t port)
    : stream_(std::move(stream)),
      session_(UotSession::open(version, connect, std::move(destination), port)) {}

asio::awaitable<std::expected<void, IoError>> UotAssociation::Port::write_all(
    std::span<const std::uint8_t> bytes) {
  // A write may take part of the span: if 4 of 10 bytes are taken, the next round offers the other
  // 6.
  while (!bytes.empty()) {
    auto n = co_await stream->write_some(bytes);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // No progress on a non-empty span would repeat forever, so it becomes an error.
    if (*n == 0) co_return std::unexpected(IoError::of_kind(IoErrorKind::WriteZero));
    bytes = bytes.subspan(*n);
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<EngineResult<void>> UotAssociation::send_to(TargetHost target, std::uint16_t port,
                                                            std::span<const std::uint8_t> payload) {
  // Lives in this coroutine's frame, so the reference stays valid while the send is suspended.
  Port stream{stream_.get()};
  // The frame lies in the session's write buffer until written, so sends must not overlap.
  co_return co_await uot_send(stream, session_, std::move(target), port, payload);
}

asio::awaitable<EngineResult<UotDatagram>> UotAssociation::recv_from(std::span<std::uint8_t> buffer) {
  Port stream{stream_.get()};
  co_return co_await uot_receive(stream, session_, buffer);
}

}  // namespace kuvo_transport
