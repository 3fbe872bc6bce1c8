#pragma once
// What the DNS needs of an outbound, declared here and implemented above (by the
// outbound layer): a datagram association and a byte stream to one resolver. The
// remote exchange asks through it; the network exchange uses its own direct sockets
// behind the same stream shape for truncated answers.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"

namespace kuvo_net::dns {

class DnsStream {
 public:
  virtual ~DnsStream() = default;
  // Writes every byte; a write that takes none is the write-zero error.
  virtual asio::awaitable<kuvo_common::EngineResult<void>> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Fills the whole buffer; a stream that ends first is the "early eof" error.
  virtual asio::awaitable<kuvo_common::EngineResult<void>> read_exact(std::span<std::uint8_t> buffer) = 0;
};

// One UDP association; the sending and the receiving side may run at the same time.
class DnsAssociation {
 public:
  virtual ~DnsAssociation() = default;
  virtual asio::awaitable<kuvo_common::EngineResult<void>> send_to(std::span<const std::uint8_t> payload,
                                                                   kuvo_common::SocketAddr target) = 0;
  // The length of the next datagram placed at the start of the buffer.
  virtual asio::awaitable<kuvo_common::EngineResult<std::size_t>> recv_from(
      std::span<std::uint8_t> buffer) = 0;
};

// The outbound a remote resolver is reached through.
class DnsDetour {
 public:
  virtual ~DnsDetour() = default;
  virtual asio::awaitable<kuvo_common::EngineResult<std::shared_ptr<DnsAssociation>>> open_udp(
      kuvo_common::SocketAddr server) = 0;
  virtual asio::awaitable<kuvo_common::EngineResult<std::unique_ptr<DnsStream>>> connect_tcp(
      kuvo_common::SocketAddr server) = 0;
};

}  // namespace kuvo_net::dns
