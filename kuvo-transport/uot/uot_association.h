#pragma once
// A UDP flow carried over one UDP-over-TCP stream to the node: the stream and what the
// frames on it need. One task sends and one receives at the same time.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/runtime/byte_stream.h"
#include "kuvo-transport/uot/uot_frame_reader.h"
#include "kuvo-transport/uot/uot_session.h"

namespace kuvo_transport {

class UotAssociation {
 public:
  UotAssociation(std::unique_ptr<kuvo_common::runtime::ByteStream> stream, UotVersion version, bool connect,
                 kuvo_common::TargetHost destination, std::uint16_t port);

  // One frame to `target` (ignored by a connected association), written at once.
  asio::awaitable<kuvo_common::EngineResult<void>> send_to(kuvo_common::TargetHost target, std::uint16_t port,
                                                           std::span<const std::uint8_t> payload);
  // The next datagram, placed at the start of `buffer`.
  asio::awaitable<kuvo_common::EngineResult<UotDatagram>> recv_from(std::span<std::uint8_t> buffer);

  const UotSession& session() const { return session_; }

 private:
  // Writes through ByteStream's single writes until every byte is taken.
  struct Port {
    kuvo_common::runtime::ByteStream* stream;
    asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(
        std::span<std::uint8_t> buffer) {
      return stream->read_some(buffer);
    }
    asio::awaitable<std::expected<void, kuvo_common::IoError>> write_all(std::span<const std::uint8_t> bytes);
  };

  std::unique_ptr<kuvo_common::runtime::ByteStream> stream_;
  UotSession session_;
};

}  // namespace kuvo_transport
