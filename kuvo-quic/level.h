/*
 * Names the encryption levels and converts them to and from BoringSSL's type by plain casts, which
 * hold only while both enums share their numbering.
 */
#pragma once
// The four QUIC encryption levels, numbered as BoringSSL numbers them.
#include <openssl/ssl.h>

#include <cstdint>
#include <string_view>

namespace kuvo_quic {

enum class EncryptionLevel : std::uint8_t { Initial = 0, EarlyData = 1, Handshake = 2, Application = 3 };
// Must grow with the enum, as index_of gives 0 to 3.
inline constexpr std::size_t kLevelCount = 4;

constexpr std::string_view level_name(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::Initial: return "Initial";
    case EncryptionLevel::EarlyData: return "EarlyData";
    case EncryptionLevel::Handshake: return "Handshake";
    case EncryptionLevel::Application: return "Application";
  }
  // Reached only by a value outside the enum, which the unchecked cast in to_level could produce.
  return "Unknown";
}

constexpr EncryptionLevel to_level(ssl_encryption_level_t level) {
  return static_cast<EncryptionLevel>(level);
}
constexpr ssl_encryption_level_t to_ssl(EncryptionLevel level) {
  return static_cast<ssl_encryption_level_t>(level);
}
constexpr std::size_t index_of(EncryptionLevel level) { return static_cast<std::size_t>(level); }

}  // namespace kuvo_quic
