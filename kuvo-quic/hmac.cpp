/*
 * Computes and checks HMAC-SHA-256 signatures through BoringSSL; verify signs the data again and
 * compares, so both directions depend on the same call.
 */
#include "kuvo-quic/hmac.h"

#include <openssl/crypto.h>
#include <openssl/digest.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>

namespace kuvo_quic {

HmacSha256Key HmacSha256Key::random() {
  std::array<std::uint8_t, kStatelessResetKeyLength> bytes{};
  RAND_bytes(bytes.data(), bytes.size());
  return HmacSha256Key(bytes);
}

std::expected<void, QuicTlsError> HmacSha256Key::sign(
    std::span<const std::uint8_t> data, std::span<std::uint8_t, kHmacSignatureLength> signature) const {
  // The buffer holds the largest digest the library knows, and the length check below lets only a
  // 32-byte result reach the caller.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned length = 0;
  if (HMAC(EVP_sha256(), key_.data(), key_.size(), data.data(), data.size(), out.data(), &length) ==
      nullptr) {
    return std::unexpected(QuicTlsError::library());
  }
  if (length != kHmacSignatureLength) {
    return std::unexpected(
        QuicTlsError::io(fmt::format("HMAC.sign: generated signature with unexpected length: {}", length)));
  }
  std::copy_n(out.begin(), kHmacSignatureLength, signature.begin());
  return {};
}

bool HmacSha256Key::verify(std::span<const std::uint8_t> data,
                           std::span<const std::uint8_t> signature) const {
  // Must come first: CRYPTO_memcmp reads 32 bytes from both buffers whatever their real size.
  if (signature.size() != kHmacSignatureLength) return false;
  std::array<std::uint8_t, kHmacSignatureLength> expected{};
  // A failure to sign counts as a mismatch, so the caller gets false and not the library's error.
  if (!sign(data, expected)) return false;
  return CRYPTO_memcmp(expected.data(), signature.data(), kHmacSignatureLength) == 0;
}

}  // namespace kuvo_quic
