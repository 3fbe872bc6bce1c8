#pragma once
// QUIC transport parameters (RFC 9000 §18, RFC 9221's max_datagram_frame_size, RFC
// 9287's grease_quic_bit): a plain struct holding each parameter or its default, an
// encoder, and a decoder for the list a server sends, which applies the limits of
// §7.4 and §18.2.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kuvo-quic/bounded_bytes.h"

namespace kuvo_quic {

inline constexpr std::size_t kMaxConnectionIdLength = 20;
inline constexpr std::size_t kStatelessResetTokenLength = 16;

using ConnectionId = BoundedBytes<kMaxConnectionIdLength>;

using StatelessResetToken = std::array<std::uint8_t, kStatelessResetTokenLength>;

struct PreferredAddress {
  std::array<std::uint8_t, 4> ipv4{};
  std::uint16_t ipv4_port = 0;
  std::array<std::uint8_t, 16> ipv6{};
  std::uint16_t ipv6_port = 0;
  ConnectionId connection_id;
  StatelessResetToken stateless_reset_token{};
  bool operator==(const PreferredAddress&) const = default;
};

// RFC 9000 §18.2 defaults where a parameter is absent.
inline constexpr std::uint64_t kDefaultMaxUdpPayloadSize = 65527;
inline constexpr std::uint64_t kDefaultAckDelayExponent = 3;
inline constexpr std::uint64_t kDefaultMaxAckDelayMs = 25;
inline constexpr std::uint64_t kDefaultActiveConnectionIdLimit = 2;

struct TransportParameters {
  std::optional<ConnectionId> original_destination_connection_id;
  std::uint64_t max_idle_timeout_ms = 0;
  std::optional<StatelessResetToken> stateless_reset_token;
  std::uint64_t max_udp_payload_size = kDefaultMaxUdpPayloadSize;
  std::uint64_t initial_max_data = 0;
  std::uint64_t initial_max_stream_data_bidi_local = 0;
  std::uint64_t initial_max_stream_data_bidi_remote = 0;
  std::uint64_t initial_max_stream_data_uni = 0;
  std::uint64_t initial_max_streams_bidi = 0;
  std::uint64_t initial_max_streams_uni = 0;
  std::uint64_t ack_delay_exponent = kDefaultAckDelayExponent;
  std::uint64_t max_ack_delay_ms = kDefaultMaxAckDelayMs;
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address;
  std::uint64_t active_connection_id_limit = kDefaultActiveConnectionIdLimit;
  std::optional<ConnectionId> initial_source_connection_id;
  std::optional<ConnectionId> retry_source_connection_id;
  std::optional<std::uint64_t> max_datagram_frame_size;
  bool grease_quic_bit = false;

  bool operator==(const TransportParameters&) const = default;
};

enum class TransportParameterError : std::uint8_t {
  Malformed,     // cut, wrong length, duplicate
  IllegalValue,  // outside the limits of RFC 9000
};

// "Malformed" or "IllegalValue".
std::string_view error_name(TransportParameterError error);

// Appends every parameter that is present or differs from its default.
void encode_transport_parameters(const TransportParameters& params, std::vector<std::uint8_t>& out);

// The list a server sent; unknown identifiers are skipped, an empty list gives the
// defaults.
std::expected<TransportParameters, TransportParameterError> decode_server_transport_parameters(
    std::span<const std::uint8_t> bytes);

}  // namespace kuvo_quic
