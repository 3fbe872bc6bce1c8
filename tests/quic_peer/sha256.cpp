/*
 * Feeds bytes into one GnuTLS hash handle and takes each digest from a copy of it, so reading does
 * not end the running hash.
 */
#include "tests/quic_peer/sha256.h"

#include <array>

#include <fmt/format.h>

namespace quic_peer {

namespace {
constexpr std::size_t kDigestSize = 32;
}

Sha256::Sha256() { gnutls_hash_init(&hash_, GNUTLS_DIG_SHA256); }

Sha256::~Sha256() {
  if (hash_) gnutls_hash_deinit(hash_, nullptr);
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (hash_ && !bytes.empty()) gnutls_hash(hash_, bytes.data(), bytes.size());
}

std::string Sha256::hex() const {
  std::array<std::uint8_t, kDigestSize> digest{};
  // Closing a handle is what yields its digest. With no handle or no copy the result is 64 zeros.
  if (gnutls_hash_hd_t copy = hash_ ? gnutls_hash_copy(hash_) : nullptr)
    gnutls_hash_deinit(copy, digest.data());
  std::string out;
  for (std::uint8_t byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex();
}

}  // namespace quic_peer
