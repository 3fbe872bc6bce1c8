/*
 * Derives QUIC traffic secrets with HKDF. initial_secrets extracts one secret from the destination
 * id and a version's salt, expands it into a client and a server secret, and orders them by side;
 * next_secret_pair expands an existing pair one step further. Both go through expand_secret, which
 * sizes the result and leaves the label encoding to expand_label. The first failing step ends the
 * derivation, so a caller gets a full pair or an error.
 */
#include "kuvo-quic/secret.h"

#include <openssl/hkdf.h>

#include <fmt/format.h>
#include <algorithm>
#include <vector>

namespace kuvo_quic {
namespace {

constexpr std::array<std::uint8_t, 20> kInitialSaltV1{0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                      0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                      0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kInitialSaltDraft29{0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2,
                                                           0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61,
                                                           0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr std::string_view kLabelPrefix = "tls13 ";

// `length` has to fit the fixed storage of TrafficSecret, since the span is built from it
// directly. Callers pass the hash's output size or the length of an existing secret.
std::expected<TrafficSecret, QuicTlsError> expand_secret(const EVP_MD* hash,
                                                         std::span<const std::uint8_t> secret,
                                                         std::string_view label, std::size_t length) {
  TrafficSecret out;
  out.length = static_cast<std::uint8_t>(length);
  if (auto r = expand_label(hash, secret, label, {out.bytes.data(), length}); !r)
    return std::unexpected(r.error());
  return out;
}

}  // namespace

std::expected<void, QuicTlsError> expand_label(const EVP_MD* hash, std::span<const std::uint8_t> secret,
                                               std::string_view label, std::span<std::uint8_t> out) {
  // One byte carries the length of prefix plus label, so the label may have at most 255 - 6 = 249
  // characters; the output length gets two bytes.
  if (label.size() > 255 - kLabelPrefix.size() || out.size() > 0xffff) {
    return std::unexpected(QuicTlsError::io(fmt::format("label expansion out of range: {}", label)));
  }
  std::array<std::uint8_t, 2 + 1 + 255 + 1> info{};
  std::size_t n = 0;
  // Lengths are written high byte first. For "client in" and 32 output bytes the info is 00 20,
  // then 0f (6 + 9), the 15 characters and a final 00, 19 bytes in total.
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  info[n++] = static_cast<std::uint8_t>(kLabelPrefix.size() + label.size());
  n = std::copy(kLabelPrefix.begin(), kLabelPrefix.end(), info.begin() + n) - info.begin();
  n = std::copy(label.begin(), label.end(), info.begin() + n) - info.begin();
  info[n++] = 0;  // empty context
  // HKDF gives at most 255 hash lengths, 8160 bytes for a 32-byte hash, so a size that passed the
  // check above can still fail here.
  if (HKDF_expand(out.data(), out.size(), hash, secret.data(), secret.size(), info.data(), n) != 1) {
    return std::unexpected(QuicTlsError::library());
  }
  return {};
}

std::expected<SecretPair, QuicTlsError> initial_secrets(std::span<const std::uint8_t> destination_id,
                                                        Side side, int version_index) {
  // Initial packets use this suite whatever the handshake later negotiates.
  const QuicSuite& suite = aes128_gcm_sha256();
  const auto& salt = uses_v1_constants(version_index) ? kInitialSaltV1 : kInitialSaltDraft29;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> initial{};
  std::size_t initial_length = 0;
  // The connection id is the input key material and the version's constant is the salt; swapping
  // them would give secrets the peer does not share.
  if (HKDF_extract(initial.data(), &initial_length, suite.hash, destination_id.data(), destination_id.size(),
                   salt.data(), salt.size()) != 1) {
    return std::unexpected(QuicTlsError::library());
  }
  if (initial_length > kMaxSecretLength) {
    return std::unexpected(
        QuicTlsError::io(fmt::format("HKDF extract output array invalid size: {}", initial_length)));
  }
  const std::span<const std::uint8_t> secret{initial.data(), initial_length};
  const std::size_t length = EVP_MD_size(suite.hash);
  auto client = expand_secret(suite.hash, secret, "client in", length);
  if (!client) return std::unexpected(client.error());
  auto server = expand_secret(suite.hash, secret, "server in", length);
  if (!server) return std::unexpected(server.error());
  // Both endpoints derive the same two secrets and differ only in their roles: what the client
  // writes with, the server reads with.
  if (side == Side::Client) return SecretPair{&suite, *client, *server, version_index};
  return SecretPair{&suite, *server, *client, version_index};
}

// The given pair is left unchanged, so the current phase's secrets remain usable beside the new
// ones. Suite, version and secret lengths carry over.
std::expected<SecretPair, QuicTlsError> next_secret_pair(const SecretPair& pair) {
  auto write = expand_secret(pair.suite->hash, pair.write.view(), "quic ku", pair.write.length);
  if (!write) return std::unexpected(write.error());
  auto read = expand_secret(pair.suite->hash, pair.read.view(), "quic ku", pair.read.length);
  if (!read) return std::unexpected(read.error());
  return SecretPair{pair.suite, *write, *read, pair.version_index};
}

}  // namespace kuvo_quic
