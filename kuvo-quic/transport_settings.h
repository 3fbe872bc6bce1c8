#pragma once
// What a client connection asks of itself and offers its peer: the defaults are the
// hysteria2 outbound's table.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "kuvo-quic/congestion_controller.h"
#include "kuvo-quic/quic_time.h"
#include "kuvo-quic/transport_params.h"

namespace kuvo_quic {

struct TransportSettings {
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{14'000};  // zero: no keep-alive PINGs
  std::uint64_t connection_window = 16ull << 20;
  std::uint64_t stream_window = 8ull << 20;
  std::uint64_t peer_bidi_streams = 1024;
  std::uint64_t peer_uni_streams = 16;
  std::chrono::milliseconds max_ack_delay{25};
  std::size_t payload_size = 1200;  // every datagram we send is at most this long
  // Bytes a stream holds unacknowledged before a write takes no more.
  std::size_t stream_send_buffer = 1u << 20;
  // The caller reads the unidirectional streams the peer opens, by id (an HTTP/3
  // client its server's control stream); otherwise they are read and dropped.
  bool read_peer_uni_streams = false;
  // Bytes of datagrams each way held for sending or reading; the oldest go when full.
  std::size_t datagram_queue_bytes = 512 * 1024;
  // Makes the connection's congestion controller and brings the pacing gain; empty:
  // NewReno.
  std::shared_ptr<const CongestionControllerFactory> congestion_controller;
  // Lower the cipher suite's AEAD limits (tests): packets sealed under one 1-RTT key
  // before we update it, and packets that fail to open before the connection ends.
  std::optional<std::uint64_t> confidentiality_limit;
  std::optional<std::uint64_t> integrity_limit;
};

// The connection-id limit we offer: how many of the peer's ids we keep at once.
inline constexpr std::uint64_t kOwnActiveConnectionIdLimit = 4;
// RFC 9221: the DATAGRAM frames we take; our 1472-byte packets bound them anyway.
inline constexpr std::uint64_t kOwnMaxDatagramFrameSize = 65535;
// We never open a datagram over 2048 bytes, so that the AES-GCM limits hold.
inline constexpr std::uint64_t kOwnMaxUdpPayloadSize = 1472;

// The factory the settings name, or the default NewReno one.
const CongestionControllerFactory& congestion_factory(const TransportSettings& settings);

// Our transport parameters for these settings and our source connection id.
TransportParameters client_transport_parameters(const TransportSettings& settings,
                                                const ConnectionId& source);

}  // namespace kuvo_quic
