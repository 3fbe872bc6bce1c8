#pragma once
// The HMAC-SHA-256 key the transport would sign stateless-reset tokens with: 64 random
// bytes per endpoint.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kuvo-quic/tls_error.h"

namespace kuvo_quic {

inline constexpr std::size_t kHmacSignatureLength = 32;
inline constexpr std::size_t kStatelessResetKeyLength = 64;

class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::span<const std::uint8_t> key) : key_(key.begin(), key.end()) {}
  // A fresh key of 64 bytes from the library's secure generator.
  static HmacSha256Key random();

  std::expected<void, QuicTlsError> sign(std::span<const std::uint8_t> data,
                                         std::span<std::uint8_t, kHmacSignatureLength> signature) const;
  std::size_t signature_length() const { return kHmacSignatureLength; }
  // Compares all 32 bytes without stopping early; any other length fails.
  bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const;

  std::size_t key_length() const { return key_.size(); }

 private:
  std::vector<std::uint8_t> key_;
};

}  // namespace kuvo_quic
