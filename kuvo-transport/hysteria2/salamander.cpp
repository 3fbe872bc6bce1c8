/*
 * Derives a per-datagram key from password and salt and XORs the packet with it. Sealing and
 * opening share that one XOR, since applying the same key twice restores the bytes.
 */
#include "kuvo-transport/hysteria2/salamander.h"

#include <openssl/blake2.h>

#include <algorithm>

namespace kuvo_transport::hysteria2 {
namespace {

// BLAKE2B256_Final writes a whole digest into the key array, so the two sizes must agree.
static_assert(BLAKE2B256_DIGEST_LENGTH == kSalamanderKeySize);

// out[i] = in[i] XOR key[i mod 32]; forward, so `out` may start where `in` starts or before.
void apply_key(const SalamanderKey& key, const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) out[i] = in[i] ^ key[i % kSalamanderKeySize];
}

}  // namespace

SalamanderKey salamander_key(std::span<const std::uint8_t> password, const SalamanderSalt& salt) {
  BLAKE2B_CTX context;
  BLAKE2B256_Init(&context);
  // Password first, then salt, with nothing between: both ends must hash in this order to get the
  // same key.
  BLAKE2B256_Update(&context, password.data(), password.size());
  BLAKE2B256_Update(&context, salt.data(), salt.size());
  SalamanderKey key;
  BLAKE2B256_Final(key.data(), &context);
  return key;
}

void salamander_seal(std::span<const std::uint8_t> password, const SalamanderSalt& salt,
                     std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  std::copy(salt.begin(), salt.end(), out.begin());
  apply_key(salamander_key(password, salt), packet.data(), out.data() + kSalamanderSaltSize, packet.size());
}

std::expected<std::size_t, SalamanderError> salamander_open(std::span<const std::uint8_t> password,
                                                            std::span<const std::uint8_t> datagram,
                                                            std::span<std::uint8_t> out) {
  // 15 bytes are refused; 16 leave an 8-byte packet.
  if (datagram.size() < kSalamanderMinDatagram) return std::unexpected(SalamanderError::TooShort);
  const std::size_t length = datagram.size() - kSalamanderSaltSize;
  if (out.size() < length) return std::unexpected(SalamanderError::NoRoom);
  SalamanderSalt salt;
  // The salt is copied out first because decoding in place overwrites it: the packet moves 8 bytes
  // forward onto its start.
  std::copy_n(datagram.begin(), kSalamanderSaltSize, salt.begin());
  apply_key(salamander_key(password, salt), datagram.data() + kSalamanderSaltSize, out.data(), length);
  return length;
}

}  // namespace kuvo_transport::hysteria2
