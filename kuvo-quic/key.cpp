/*
 * Derives packet and header protection keys from traffic secrets and applies them to packets in
 * place. Each secret is expanded under separate labels into an AEAD key, an IV and a header key,
 * which the key objects then hold ready for use. When sending, a packet is sealed first and its
 * header masked afterwards, because the mask is computed from a sample of the ciphertext; when
 * receiving, the header is unmasked first, since opening needs the packet number and the clear
 * header.
 */
#include "kuvo-quic/key.h"

#include <openssl/chacha.h>
#include <openssl/err.h>

#include <fmt/format.h>

#include <algorithm>

#include "kuvo-quic/first_byte.h"

namespace kuvo_quic {
namespace {

constexpr std::size_t kSampleOffset = 4;  // the sample assumes a 4-byte packet number
// The short header hides one bit more than the long one, so that the key phase bit is masked too.
constexpr std::uint8_t kLongHeaderMaskBits = 0x0f;
constexpr std::uint8_t kShortHeaderMaskBits = 0x1f;

// N is the room and `length` the bytes derived; the rest stays zero. A 16-byte AES-128 key fills
// half of the 32. The span is built without a check, so `length` must not exceed N.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, QuicTlsError> expand(const QuicSuite& suite,
                                                                std::span<const std::uint8_t> secret,
                                                                std::string_view label, std::size_t length) {
  std::array<std::uint8_t, N> out{};
  if (auto r = expand_label(suite.hash, secret, label, {out.data(), length}); !r)
    return std::unexpected(r.error());
  return out;
}

}  // namespace

std::expected<PacketProtectionKey, QuicTlsError> PacketProtectionKey::make(
    const QuicSuite& suite, std::span<const std::uint8_t> secret) {
  const AeadSpec& aead = *suite.aead;
  auto key = expand<32>(suite, secret, "quic key", aead.key_length);
  if (!key) return std::unexpected(key.error());
  auto iv = expand<kNonceLength>(suite, secret, "quic iv", aead.nonce_length);
  if (!iv) return std::unexpected(iv.error());
  // The key was expanded to the length in the suite's table; a disagreement with the library's own
  // figure ends here, with an error that names the length.
  if (EVP_AEAD_key_length(aead.algorithm) != aead.key_length) {
    return std::unexpected(
        QuicTlsError::io(fmt::format("key length invalid for AEAD_CTX: {}", aead.key_length)));
  }
  EVP_AEAD_CTX* ctx = EVP_AEAD_CTX_new(aead.algorithm, key->data(), aead.key_length, aead.tag_length);
  if (ctx == nullptr) return std::unexpected(QuicTlsError::library());
  // The raw context passes straight to the new object, whose unique_ptr frees it.
  return PacketProtectionKey(&suite, ctx, *iv);
}

std::array<std::uint8_t, kNonceLength> PacketProtectionKey::nonce(std::uint64_t packet_number) const {
  std::array<std::uint8_t, kNonceLength> out = iv_;
  // Big-endian, aligned to the end: packet number 0x0102 XORs 0x02 into byte 11 and 0x01 into byte
  // 10, and the first four IV bytes never change. Sealing two packets under one number would
  // repeat the nonce, so a number is used once per key.
  for (std::size_t i = 0; i < 8; ++i) {
    out[kNonceLength - 1 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
  }
  return out;
}

std::expected<void, PacketError> PacketProtectionKey::seal_packet(std::uint64_t packet_number,
                                                                  std::span<std::uint8_t> packet,
                                                                  std::size_t header_length) const {
  // The order matters: were the header longer than the packet, the unsigned subtraction would wrap
  // to a huge value and pass the second test.
  if (header_length > packet.size() || packet.size() - header_length < kPacketTagLength) {
    return std::unexpected(PacketError::BadLayout);
  }
  const auto n = nonce(packet_number);
  std::uint8_t* body = packet.data() + header_length;
  const std::size_t plaintext_length = packet.size() - header_length - kPacketTagLength;
  std::size_t written = 0;
  // The header goes in as associated data, so it must be final, and still unmasked, by now. With a
  // 1200-byte packet and a 20-byte header, 1164 bytes are encrypted and the last 16 receive the
  // tag.
  if (EVP_AEAD_CTX_seal(ctx_.get(), body, &written, plaintext_length + kPacketTagLength, n.data(), n.size(),
                        body, plaintext_length, packet.data(), header_length) != 1) {
    // The library queues errors per thread; one left behind could be mistaken for the failure of a
    // later call.
    ERR_clear_error();
    return std::unexpected(PacketError::BadLayout);
  }
  return {};
}

std::expected<std::span<std::uint8_t>, PacketError> PacketProtectionKey::open_packet(
    std::uint64_t packet_number, std::span<const std::uint8_t> header,
    std::span<std::uint8_t> payload) const {
  if (payload.size() < kPacketTagLength) return std::unexpected(PacketError::TooShort);
  const auto n = nonce(packet_number);
  std::size_t written = 0;
  // The header must be byte for byte what the sender sealed, hence already unmasked, or the tag
  // does not verify.
  if (EVP_AEAD_CTX_open(ctx_.get(), payload.data(), &written, payload.size(), n.data(), n.size(),
                        payload.data(), payload.size(), header.data(), header.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(PacketError::Unauthentic);
  }
  // The view is 16 bytes shorter than `payload`, whose tail held the tag.
  return payload.first(written);
}

std::expected<HeaderProtectionKey, QuicTlsError> HeaderProtectionKey::make(
    const QuicSuite& suite, std::span<const std::uint8_t> secret) {
  const std::size_t length = suite.aead->key_length;
  auto hp = expand<32>(suite, secret, "quic hp", length);
  if (!hp) return std::unexpected(hp.error());
  // ChaCha20 needs no key schedule, so the raw bytes are kept; the variant's alternative later
  // tells mask which cipher to run.
  if (suite.aead->id == AeadId::Chacha20Poly1305) return HeaderProtectionKey(ChachaKey{*hp, length});
  AES_KEY aes;
  // The length is wanted in bits: 16 bytes become 128.
  if (AES_set_encrypt_key(hp->data(), static_cast<unsigned>(length * 8), &aes) != 0) {
    return std::unexpected(QuicTlsError::library());
  }
  return HeaderProtectionKey(aes);
}

std::array<std::uint8_t, kMaskLength> HeaderProtectionKey::mask(
    std::span<const std::uint8_t, kSampleLength> sample) const {
  std::array<std::uint8_t, kMaskLength> out{};
  if (const auto* aes = std::get_if<AES_KEY>(&key_)) {
    // The sample is encrypted as one bare block, and the first five of its 16 bytes are the mask.
    std::array<std::uint8_t, AES_BLOCK_SIZE> block{};
    AES_encrypt(sample.data(), block.data(), aes);
    std::copy_n(block.begin(), kMaskLength, out.begin());
  } else {
    const auto& chacha = std::get<ChachaKey>(key_);
    // The first four sample bytes are the block counter, little-endian (01 00 00 00 is 1), and the
    // other twelve the nonce. Encrypting zeros leaves the bare keystream as the mask.
    const std::uint32_t counter = std::uint32_t{sample[0]} | std::uint32_t{sample[1]} << 8 |
                                  std::uint32_t{sample[2]} << 16 | std::uint32_t{sample[3]} << 24;
    const std::array<std::uint8_t, kMaskLength> zeros{};
    CRYPTO_chacha_20(out.data(), zeros.data(), zeros.size(), chacha.bytes.data(), sample.data() + 4, counter);
  }
  return out;
}

std::expected<void, PacketError> HeaderProtectionKey::apply(std::size_t pn_offset,
                                                            std::span<std::uint8_t> packet,
                                                            bool masking) const {
  // The sample starts where a packet number of the full 4 bytes would end, so this bound covers
  // the number bytes as well. At offset 18 the packet needs at least 38 bytes.
  if (packet.empty() || pn_offset + kSampleOffset + kSampleLength > packet.size()) {
    return std::unexpected(PacketError::BadLayout);
  }
  const auto m = mask(packet.subspan(pn_offset + kSampleOffset).first<kSampleLength>());
  std::uint8_t& first = packet[0];
  // The header form bit lies outside both masks, so it reads the same before and after masking.
  const std::uint8_t bits =
      (first & first_byte::kLongHeaderBit) != 0 ? kLongHeaderMaskBits : kShortHeaderMaskBits;
  std::size_t pn_length = 0;
  // The length bits are themselves masked, so they are read while clear: before the XOR when
  // masking, after it when unmasking. A value of 1 there means two packet number bytes.
  if (masking) pn_length = 1 + (first & first_byte::kPacketNumberLengthBits);
  first ^= m[0] & bits;
  if (!masking) pn_length = 1 + (first & first_byte::kPacketNumberLengthBits);
  // Mask byte 0 went to the first byte, so the packet number takes bytes 1 to 4 at most.
  for (std::size_t i = 0; i < pn_length; ++i) packet[pn_offset + i] ^= m[1 + i];
  return {};
}

std::expected<void, PacketError> HeaderProtectionKey::unmask_header(std::size_t pn_offset,
                                                                    std::span<std::uint8_t> packet) const {
  return apply(pn_offset, packet, false);
}

std::expected<void, PacketError> HeaderProtectionKey::mask_header(std::size_t pn_offset,
                                                                  std::span<std::uint8_t> packet) const {
  return apply(pn_offset, packet, true);
}

std::expected<DirectionKeys, QuicTlsError> direction_keys(const QuicSuite& suite,
                                                          std::span<const std::uint8_t> secret) {
  auto header = HeaderProtectionKey::make(suite, secret);
  if (!header) return std::unexpected(header.error());
  auto packet = PacketProtectionKey::make(suite, secret);
  if (!packet) return std::unexpected(packet.error());
  return DirectionKeys{std::move(*header), std::move(*packet)};
}

// Both directions use the pair's one suite; if either fails, no keys are returned.
std::expected<LevelKeys, QuicTlsError> level_keys(const SecretPair& pair) {
  auto local = direction_keys(*pair.suite, pair.write.view());
  if (!local) return std::unexpected(local.error());
  auto remote = direction_keys(*pair.suite, pair.read.view());
  if (!remote) return std::unexpected(remote.error());
  return LevelKeys{std::move(local->header), std::move(remote->header), std::move(local->packet),
                   std::move(remote->packet)};
}

// `side` settles which of the two secrets is the write secret, so client and server get mirrored
// local and remote keys.
std::expected<LevelKeys, QuicTlsError> initial_keys(std::span<const std::uint8_t> destination_id, Side side,
                                                    int version_index) {
  auto pair = initial_secrets(destination_id, side, version_index);
  if (!pair) return std::unexpected(pair.error());
  return level_keys(*pair);
}

std::expected<PacketKeyPair, QuicTlsError> packet_keys(const SecretPair& pair) {
  auto local = PacketProtectionKey::make(*pair.suite, pair.write.view());
  if (!local) return std::unexpected(local.error());
  auto remote = PacketProtectionKey::make(*pair.suite, pair.read.view());
  if (!remote) return std::unexpected(remote.error());
  return PacketKeyPair{std::move(*local), std::move(*remote)};
}

}  // namespace kuvo_quic
