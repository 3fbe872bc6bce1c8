#pragma once
// The TCP relay between the application's connection and the outbound's stream. Each
// direction ends on its own: when one side finishes sending, the other side is told
// and the opposite direction keeps flowing. Bytes are counted into the instance's
// totals; a node's block refusal is remembered; a naive stream, which cannot pass the
// application's end on, is given 30 s of silence after it before the relay ends it.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "kuvo-common/io_error.h"
#include "kuvo-common/ip_addr.h"
#include "kuvo-common/target_host.h"
#include "kuvo-transport/outbound.h"

namespace kuvo_common::runtime {
class Clock;
}
namespace kuvo_net {
class NodeBlockList;
}
namespace kuvo_tun {
class TunTcpConn;
}

namespace kuvo_core {

struct TrafficTotals;

// Silence allowed on a naive stream after the application has finished sending.
inline constexpr std::chrono::seconds kNaiveIdleAfterFin{30};
// The reason the trace line gives when that silence ends the relay.
inline constexpr std::string_view kNaiveIdleText = "idle Naive response after application FIN";
// Free room each read from the node gets.
inline constexpr std::size_t kRelayReadRoom = 32 * 1024;
// Chunks from the application taken together into one write to the node: all that its
// data channel can hold.
inline constexpr std::size_t kRelayChunksPerWrite = 4;

// The outbound side as the relay uses it; ProxyStream in the engine, stand-ins in
// tests. One reader and one writer may use it at the same time.
class RelayStream {
 public:
  virtual ~RelayStream() = default;
  virtual kuvo_transport::OutboundKind kind() const = 0;
  // Bytes placed at the start of `buffer`; 0 at the end of the stream.
  virtual asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(
      std::span<std::uint8_t> buffer) = 0;
  virtual asio::awaitable<std::expected<void, kuvo_common::IoError>> write_all(
      std::span<const std::uint8_t> bytes) = 0;
  // Every byte of every piece, in order. By default one write_all per piece.
  virtual asio::awaitable<std::expected<void, kuvo_common::IoError>> write_all_pieces(
      std::span<const std::span<const std::uint8_t>> pieces);
  // The node sees the end of data (direct: shutdown; hysteria2: the stream finishes).
  // Never asked of a naive stream. Failures are of no use to the relay.
  virtual asio::awaitable<void> end_sending() = 0;
};

// A ProxyStream seen as a RelayStream.
class ProxyRelayStream final : public RelayStream {
 public:
  explicit ProxyRelayStream(kuvo_transport::ProxyStream& stream) : stream_(stream) {}
  kuvo_transport::OutboundKind kind() const override;
  asio::awaitable<std::expected<std::size_t, kuvo_common::IoError>> read_some(
      std::span<std::uint8_t> buffer) override;
  asio::awaitable<std::expected<void, kuvo_common::IoError>> write_all(
      std::span<const std::uint8_t> bytes) override;
  asio::awaitable<std::expected<void, kuvo_common::IoError>> write_all_pieces(
      std::span<const std::span<const std::uint8_t>> pieces) override;
  asio::awaitable<void> end_sending() override;

 private:
  kuvo_transport::ProxyStream& stream_;
};

struct RelayFlow {
  kuvo_common::SocketAddr source;  // the application's, for the log lines
  kuvo_common::TargetHost target;
  std::uint16_t port = 0;
  TrafficTotals* totals = nullptr;
  kuvo_net::NodeBlockList* blocked = nullptr;  // learns names the node refuses
};

// Relays until both directions are done, or until one side is reset. May queue a
// write-shutdown or a close for the application; never closes the stream itself.
asio::awaitable<void> relay_tcp(kuvo_tun::TunTcpConn& conn, RelayStream& stream, const RelayFlow& flow,
                                kuvo_common::runtime::Clock& clock);

}  // namespace kuvo_core
