#pragma once
// The AEADs and TLS 1.3 cipher suites a QUIC connection can use, with the packet
// limits that key update and the integrity check rely on.
#include <openssl/aead.h>
#include <openssl/digest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "kuvo-quic/tls_error.h"

namespace kuvo_quic {

enum class AeadId : std::uint8_t { Aes128Gcm = 0, Aes256Gcm = 1, Chacha20Poly1305 = 2 };

struct AeadSpec {
  const EVP_AEAD* algorithm;
  std::size_t key_length;
  std::size_t tag_length;
  std::size_t nonce_length;
  AeadId id;
};

struct QuicSuite {
  std::uint32_t cipher_id;  // SSL_CIPHER_get_id
  std::string_view name;
  const AeadSpec* aead;
  const EVP_MD* hash;
  std::uint64_t confidentiality_limit;  // packets sealed under one key
  std::uint64_t integrity_limit;        // failed opens before the connection ends
};

// The descriptors, made once per process on first use.
const AeadSpec& aead_spec(AeadId id);
const QuicSuite& aes128_gcm_sha256();
const QuicSuite& aes256_gcm_sha384();
const QuicSuite& chacha20_poly1305_sha256();

// The suite of a TLS cipher id; Io "invalid cipher id: {}" for any other.
std::expected<const QuicSuite*, QuicTlsError> suite_for_cipher(std::uint32_t cipher_id);

}  // namespace kuvo_quic
