#pragma once
// Frames in and out over any stream that can read some bytes and write all of a span:
// the naive CONNECT stream (whose padded writer flushes at the end of write_all), or a
// test's scripted peer.
#include <asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/io_error.h"
#include "kuvo-transport/uot/uot_frame_reader.h"
#include "kuvo-transport/uot/uot_session.h"

namespace kuvo_transport {

template <class S>
concept UotStream = requires(S& stream, std::span<std::uint8_t> in, std::span<const std::uint8_t> out) {
  { stream.read_some(in) } -> std::same_as<asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>>>;
  { stream.write_all(out) } -> std::same_as<asio::awaitable<std::expected<void, kuvo_common::IoError>>>;
};

// Sends one datagram as one write. `stream`, `session` and `payload` outlive the call.
template <UotStream S>
asio::awaitable<kuvo_common::EngineResult<void>> uot_send(S& stream, UotSession& session,
                                                          kuvo_common::TargetHost target, std::uint16_t port,
                                                          std::span<const std::uint8_t> payload) {
  auto frame = build_uot_frame(session, target, port, payload);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto written = co_await stream.write_all(*frame);
  if (!written) co_return std::unexpected(kuvo_common::EngineError::io(std::move(written.error())));
  co_return kuvo_common::EngineResult<void>{};
}

// Receives one datagram into the start of `buffer`. `stream`, `session` and `buffer`
// outlive the call.
template <UotStream S>
asio::awaitable<kuvo_common::EngineResult<UotDatagram>> uot_receive(S& stream, const UotSession& session,
                                                                    std::span<std::uint8_t> buffer) {
  UotFrameReader reader(session.connected, session.destination, session.port, buffer);
  while (!reader.done()) {
    auto n = co_await stream.read_some(reader.want());
    if (!n) co_return std::unexpected(kuvo_common::EngineError::io(std::move(n.error())));
    if (*n == 0) co_return std::unexpected(reader.ended());
    if (auto step = reader.advance(*n); !step) co_return std::unexpected(std::move(step.error()));
  }
  co_return reader.datagram();
}

}  // namespace kuvo_transport
