#pragma once
// What the connection asks of its TLS handshake: the twelve operations of the provider's
// Session, behind an interface so the connection's tests can script a handshake.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo-quic/key.h"
#include "kuvo-quic/tls_error.h"
#include "kuvo-quic/transport_params.h"
#include "kuvo-quic/version.h"

namespace kuvo_quic {

struct HandshakeSummary {
  std::optional<std::vector<std::uint8_t>> protocol;
  std::optional<std::string> server_name;  // only ever on a server
};

class CryptoSession {
 public:
  virtual ~CryptoSession() = default;

  virtual std::expected<LevelKeys, QuicTlsError> make_initial_keys(
      std::span<const std::uint8_t> destination_id, Side side) const = 0;
  virtual std::optional<HandshakeSummary> negotiated_info() const = 0;
  virtual std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificates() const = 0;
  virtual std::optional<DirectionKeys> zero_rtt_keys() const = 0;
  virtual bool zero_rtt_accepted() const = 0;
  virtual bool handshake_in_progress() const = 0;
  // CRYPTO bytes at the read level; true the first time the negotiated protocol is known.
  virtual std::expected<bool, QuicTlsError> feed_handshake(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<std::optional<TransportParameters>, QuicTlsError> peer_params() const = 0;
  // Appends the write level's pending bytes; keys when the write level advances.
  virtual std::expected<std::optional<LevelKeys>, QuicTlsError> drain_handshake(
      std::vector<std::uint8_t>& out) = 0;
  virtual std::optional<PacketKeyPair> next_application_keys() = 0;
  virtual bool check_retry_tag(std::span<const std::uint8_t> original_destination_id,
                               std::span<const std::uint8_t> header,
                               std::span<const std::uint8_t> payload) const = 0;
  virtual bool export_secret(std::span<std::uint8_t> out, std::string_view label,
                             std::optional<std::span<const std::uint8_t>> context) const = 0;
};

}  // namespace kuvo_quic
