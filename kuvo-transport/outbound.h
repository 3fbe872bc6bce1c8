#pragma once
// Outbound handlers and what they hand out: a byte stream for a TCP flow, a datagram
// channel for a UDP flow. The kinds are a closed set matched on their index; flows
// and the DNS client move bytes only through the operations below.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-common/target_host.h"

namespace kuvo_common::runtime {
class Clock;
}

namespace kuvo_transport {

// The node transports live in their own libraries; handlers, streams and associations
// hold them by shared ownership, so this header needs only their names.
namespace naive {
class NaiveClient;
class NaiveStream;
}  // namespace naive
class Hysteria2Client;
class Hysteria2Stream;
class UotAssociation;
class Hysteria2Association;

// Kinds in their fixed order; the order is each kind's index in OutboundHandler.
enum class OutboundKind : std::uint8_t { Direct = 0, Naive = 1, Hysteria2 = 2, Reject = 3 };

struct DirectOutbound {};
// Whether it carries datagrams is the client's UDP-over-TCP setting.
struct NaiveOutbound {
  std::shared_ptr<naive::NaiveClient> client;
};
struct Hysteria2Outbound {
  std::shared_ptr<Hysteria2Client> client;
};
struct RejectOutbound {};

using OutboundHandler = std::variant<DirectOutbound, NaiveOutbound, Hysteria2Outbound, RejectOutbound>;

inline OutboundKind outbound_kind(const OutboundHandler& handler) {
  return static_cast<OutboundKind>(handler.index());
}

// The byte stream of one TCP flow. Dropping it closes the socket or releases the node
// stream.
class ProxyStream {
 public:
  using Direct = asio::ip::tcp::socket;
  using Naive = std::shared_ptr<naive::NaiveStream>;
  using Hysteria2 = std::shared_ptr<Hysteria2Stream>;

  explicit ProxyStream(Direct socket) : kind_(std::move(socket)) {}
  explicit ProxyStream(Naive stream) : kind_(std::move(stream)) {}
  explicit ProxyStream(Hysteria2 stream) : kind_(std::move(stream)) {}

  asio::ip::tcp::socket* direct() { return std::get_if<Direct>(&kind_); }
  std::variant<Direct, Naive, Hysteria2>& kind() { return kind_; }

  // One read: the bytes placed at the start of `buffer`, 0 at the end of the stream.
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(std::span<std::uint8_t> buffer);
  // One write: how many bytes of `bytes` were taken.
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> write_some(
      std::span<const std::uint8_t> bytes);

 private:
  std::variant<Direct, Naive, Hysteria2> kind_;
};

// Fills the whole buffer; a stream that ends first fails with "early eof".
asio::awaitable<std::expected<void, kuvo_common::IoError>> stream_read_exact(ProxyStream& stream,
                                                                             std::span<std::uint8_t> buffer);
// Writes every byte; a write that takes none fails with "write zero".
asio::awaitable<std::expected<void, kuvo_common::IoError>> stream_write_all(
    ProxyStream& stream, std::span<const std::uint8_t> bytes);
// Writes every byte of every piece, in order; a direct stream takes them in as few
// system calls as its socket allows.
asio::awaitable<std::expected<void, kuvo_common::IoError>> stream_write_all_pieces(
    ProxyStream& stream, std::span<const std::span<const std::uint8_t>> pieces);

// The datagram channel of one UDP flow. A direct association's socket is shared by
// the flow's sending and receiving sides.
class UdpAssociation {
 public:
  using Direct = std::shared_ptr<asio::ip::udp::socket>;
  using Uot = std::shared_ptr<UotAssociation>;
  using Hysteria2 = std::shared_ptr<Hysteria2Association>;

  explicit UdpAssociation(Direct socket) : kind_(std::move(socket)) {}
  explicit UdpAssociation(Uot association) : kind_(std::move(association)) {}
  explicit UdpAssociation(Hysteria2 association) : kind_(std::move(association)) {}

  asio::ip::udp::socket* direct() {
    auto* socket = std::get_if<Direct>(&kind_);
    return socket ? socket->get() : nullptr;
  }
  std::variant<Direct, Uot, Hysteria2>& kind() { return kind_; }

 private:
  std::variant<Direct, Uot, Hysteria2> kind_;
};

struct UdpReceived {
  std::size_t size = 0;  // bytes placed at the start of the buffer
  kuvo_common::TargetHost source;
  std::uint16_t port = 0;
};

// The direct connect's limit under the dispatcher, and its fixed text.
inline constexpr std::chrono::seconds kDirectConnectLimit{10};

// A stream to `target` through `handler`. The direct kind connects to `destination`
// when the flow has one, else to the target when it is an address; it is given
// kDirectConnectLimit on `clock`.
asio::awaitable<kuvo_common::EngineResult<ProxyStream>> connect_tcp(
    const std::optional<kuvo_common::SocketAddr>& destination, const OutboundHandler& handler,
    const kuvo_common::TargetHost& target, std::uint16_t port, kuvo_common::runtime::Clock& clock);

// A datagram channel through `handler` for a flow to `target`. A naive one is a
// UDP-over-TCP stream bound to the target: every datagram goes there and every reply
// comes from there, whatever udp_send_to is given.
asio::awaitable<kuvo_common::EngineResult<UdpAssociation>> open_udp(const OutboundHandler& handler,
                                                                    const kuvo_common::TargetHost& target,
                                                                    std::uint16_t port);

// Sends one datagram to `destination`.
asio::awaitable<kuvo_common::EngineResult<void>> udp_send_to(UdpAssociation& association,
                                                             const kuvo_common::TargetHost& destination,
                                                             std::uint16_t port,
                                                             std::span<const std::uint8_t> payload);

// Receives one datagram into `buffer`. The direct kind cuts a longer datagram to the
// buffer, as a plain receive does.
asio::awaitable<kuvo_common::EngineResult<UdpReceived>> udp_recv_from(UdpAssociation& association,
                                                                      std::span<std::uint8_t> buffer);

}  // namespace kuvo_transport
