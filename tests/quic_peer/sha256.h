#pragma once
// A running SHA-256 of a byte stream, for comparing what was sent with what arrived.
#include <gnutls/crypto.h>

#include <cstdint>
#include <span>
#include <string>

namespace quic_peer {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept : hash_(other.hash_) { other.hash_ = nullptr; }

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything so far, in lower-case hex; updates may go on.
  std::string hex() const;

 private:
  gnutls_hash_hd_t hash_ = nullptr;
};

// The hex digest of one buffer.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace quic_peer
