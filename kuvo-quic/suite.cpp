/*
 * Holds the constant tables of AEADs and cipher suites and looks suites up by TLS cipher id. Each
 * suite points into the AEAD table, and callers receive references or pointers into these
 * function-local statics, so a descriptor's address can serve as its identity.
 */
#include "kuvo-quic/suite.h"

#include <fmt/format.h>

#include <array>

namespace kuvo_quic {
namespace {

// The AES-GCM limits are those of packets of at most 2^11 bytes (RFC 9001 App. B.1);
// the transport never seals or opens a larger one.
constexpr std::uint64_t kAesGcmConfidentialityLimit = std::uint64_t{1} << 28;
constexpr std::uint64_t kAesGcmIntegrityLimit = std::uint64_t{1} << 57;
// All bits set, 2^64 - 1. QUIC packet numbers end at 2^62 - 1, so this limit is never reached.
constexpr std::uint64_t kChachaConfidentialityLimit = ~std::uint64_t{0};
constexpr std::uint64_t kChachaIntegrityLimit = std::uint64_t{1} << 36;
constexpr std::size_t kAeadTagLength = 16;
constexpr std::size_t kAeadNonceLength = 12;

const std::array<AeadSpec, 3>& aead_specs() {
  // Indexed by the AeadId value in aead_spec(), so the rows must stay in enum order.
  static const std::array<AeadSpec, 3> specs{{
      {EVP_aead_aes_128_gcm(), 16, kAeadTagLength, kAeadNonceLength, AeadId::Aes128Gcm},
      {EVP_aead_aes_256_gcm(), 32, kAeadTagLength, kAeadNonceLength, AeadId::Aes256Gcm},
      {EVP_aead_chacha20_poly1305(), 32, kAeadTagLength, kAeadNonceLength, AeadId::Chacha20Poly1305},
  }};
  return specs;
}

const std::array<QuicSuite, 3>& suites() {
  // The named accessors below pick rows by position, so reordering these rows means changing them
  // too.
  static const std::array<QuicSuite, 3> all{{
      {0x03001301, "Aes128GcmSha256", &aead_spec(AeadId::Aes128Gcm), EVP_sha256(),
       kAesGcmConfidentialityLimit, kAesGcmIntegrityLimit},
      {0x03001302, "Aes256GcmSha384", &aead_spec(AeadId::Aes256Gcm), EVP_sha384(),
       kAesGcmConfidentialityLimit, kAesGcmIntegrityLimit},
      {0x03001303, "Chacha20Poly1305Sha256", &aead_spec(AeadId::Chacha20Poly1305), EVP_sha256(),
       kChachaConfidentialityLimit, kChachaIntegrityLimit},
  }};
  return all;
}

}  // namespace

const AeadSpec& aead_spec(AeadId id) { return aead_specs()[static_cast<std::size_t>(id)]; }
const QuicSuite& aes128_gcm_sha256() { return suites()[0]; }
const QuicSuite& aes256_gcm_sha384() { return suites()[1]; }
const QuicSuite& chacha20_poly1305_sha256() { return suites()[2]; }

std::expected<const QuicSuite*, QuicTlsError> suite_for_cipher(std::uint32_t cipher_id) {
  for (const QuicSuite& suite : suites()) {
    if (suite.cipher_id == cipher_id) return &suite;
  }
  // TLS suites outside the table, such as the CCM ones, end here.
  return std::unexpected(QuicTlsError::io(fmt::format("invalid cipher id: {}", cipher_id)));
}

}  // namespace kuvo_quic
