#pragma once
// TLS 1.3 label expansion and the traffic secrets of a level: the Initial secrets from
// the client's first destination connection id, and the next key phase's pair.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "kuvo-quic/bounded_bytes.h"
#include "kuvo-quic/suite.h"
#include "kuvo-quic/tls_error.h"
#include "kuvo-quic/version.h"

namespace kuvo_quic {

inline constexpr std::size_t kMaxSecretLength = 64;

// A traffic secret; TLS never hands over one longer than 64 bytes.
using TrafficSecret = BoundedBytes<kMaxSecretLength>;

struct SecretPair {
  const QuicSuite* suite;
  TrafficSecret write;
  TrafficSecret read;
  int version_index;
};

// HKDF-Expand-Label with an empty context (RFC 8446 §7.1) into `out`.
std::expected<void, QuicTlsError> expand_label(const EVP_MD* hash, std::span<const std::uint8_t> secret,
                                               std::string_view label, std::span<std::uint8_t> out);

// The Initial pair of `side` (local as write, remote as read); the id is at most 20 bytes.
std::expected<SecretPair, QuicTlsError> initial_secrets(std::span<const std::uint8_t> destination_id,
                                                        Side side, int version_index);

// The pair of the next key phase: each secret through "quic ku" (RFC 9001 §6).
std::expected<SecretPair, QuicTlsError> next_secret_pair(const SecretPair& pair);

}  // namespace kuvo_quic
