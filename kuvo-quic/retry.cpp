/*
 * Checks a Retry packet by rebuilding the pseudo-packet its tag covers and opening an empty
 * AES-128-GCM ciphertext with it as additional data. The key and nonce are published constants
 * chosen by version, so a match ties the packet to the original destination id but proves no
 * secret knowledge.
 */
#include "kuvo-quic/retry.h"

#include <openssl/aead.h>
#include <openssl/err.h>

#include <array>
#include <vector>

#include "kuvo-quic/version.h"

namespace kuvo_quic {
namespace {

constexpr std::size_t kRetryTagLength = 16;
constexpr std::array<std::uint8_t, 16> kRetryKeyV1{0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::array<std::uint8_t, 12> kRetryNonceV1{0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                     0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr std::array<std::uint8_t, 16> kRetryKeyDraft29{0xcc, 0xce, 0x18, 0x7e, 0xd0, 0x9a, 0x09, 0xd0,
                                                        0x57, 0x28, 0x15, 0x5a, 0x6c, 0xb9, 0x6b, 0xe1};
constexpr std::array<std::uint8_t, 12> kRetryNonceDraft29{0xe5, 0x49, 0x30, 0xf9, 0x7f, 0x21,
                                                          0x36, 0xf0, 0x53, 0x0a, 0x8c, 0x1c};

}  // namespace

bool check_retry_tag(std::span<const std::uint8_t> original_destination_id,
                     std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload,
                     int version_index) {
  // The id's length must fit the single byte written below, and a payload shorter than the tag
  // would make the later end-minus-16 arithmetic run before its start.
  if (payload.size() < kRetryTagLength || original_destination_id.size() > 255) return false;
  const bool v1 = uses_v1_constants(version_index);
  const auto& key = v1 ? kRetryKeyV1 : kRetryKeyDraft29;
  const auto& nonce = v1 ? kRetryNonceV1 : kRetryNonceDraft29;

  std::vector<std::uint8_t> pseudo;
  // The layout is length byte, id, header, payload without tag. An 8-byte id, a 20-byte header and
  // a 66-byte payload give 1 + 8 + 20 + 50 = 79 bytes.
  pseudo.reserve(1 + original_destination_id.size() + header.size() + payload.size());
  pseudo.push_back(static_cast<std::uint8_t>(original_destination_id.size()));
  pseudo.insert(pseudo.end(), original_destination_id.begin(), original_destination_id.end());
  pseudo.insert(pseudo.end(), header.begin(), header.end());
  pseudo.insert(pseudo.end(), payload.begin(), payload.end() - kRetryTagLength);

  EVP_AEAD_CTX ctx;
  if (EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), key.data(), key.size(), kRetryTagLength, nullptr) !=
      1) {
    ERR_clear_error();
    return false;
  }
  // The plaintext is empty, so the output limit is 0 and this byte only provides an address to
  // pass.
  std::uint8_t unused = 0;
  std::size_t written = 0;
  const bool valid = EVP_AEAD_CTX_open(&ctx, &unused, &written, 0, nonce.data(), nonce.size(),
                                       payload.data() + payload.size() - kRetryTagLength, kRetryTagLength,
                                       pseudo.data(), pseudo.size()) == 1;
  EVP_AEAD_CTX_cleanup(&ctx);
  // The error queue belongs to the thread, so an entry left here could be taken for the failure of
  // a later, unrelated call.
  if (!valid) ERR_clear_error();
  return valid;
}

}  // namespace kuvo_quic
