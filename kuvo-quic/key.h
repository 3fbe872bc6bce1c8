#pragma once
// Packet and header protection (RFC 9001 §5.3, §5.4) and the keys of a level. The
// per-packet operations work in place and allocate nothing: the AEAD context and the AES
// key schedule are prepared once in the key object.
#include <openssl/aes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>

#include "kuvo-quic/secret.h"
#include "kuvo-quic/suite.h"
#include "kuvo-quic/tls_error.h"

namespace kuvo_quic {

inline constexpr std::size_t kNonceLength = 12;
inline constexpr std::size_t kPacketTagLength = 16;
inline constexpr std::size_t kSampleLength = 16;
inline constexpr std::size_t kMaskLength = 5;

enum class PacketError : std::uint8_t {
  TooShort,     // payload shorter than the tag
  Unauthentic,  // the tag did not verify
  BadLayout,    // header length or sample beyond the buffer (a caller's fault)
};

class PacketProtectionKey {
 public:
  static std::expected<PacketProtectionKey, QuicTlsError> make(const QuicSuite& suite,
                                                               std::span<const std::uint8_t> secret);

  // Seals in place: the header is the first `header_length` bytes, the plaintext runs to
  // 16 bytes before the end, which the tag fills.
  std::expected<void, PacketError> seal_packet(std::uint64_t packet_number, std::span<std::uint8_t> packet,
                                               std::size_t header_length) const;
  // Opens in place; the result is the plaintext at the start of `payload`.
  std::expected<std::span<std::uint8_t>, PacketError> open_packet(std::uint64_t packet_number,
                                                                  std::span<const std::uint8_t> header,
                                                                  std::span<std::uint8_t> payload) const;
  std::size_t tag_length() const { return kPacketTagLength; }
  std::uint64_t confidentiality_limit() const { return suite_->confidentiality_limit; }
  std::uint64_t integrity_limit() const { return suite_->integrity_limit; }

  // The IV with the packet number XORed into its last 8 bytes.
  std::array<std::uint8_t, kNonceLength> nonce(std::uint64_t packet_number) const;
  const QuicSuite& suite() const { return *suite_; }

 private:
  struct CtxFree {
    void operator()(EVP_AEAD_CTX* ctx) const { EVP_AEAD_CTX_free(ctx); }
  };
  PacketProtectionKey(const QuicSuite* suite, EVP_AEAD_CTX* ctx,
                      const std::array<std::uint8_t, kNonceLength>& iv)
      : suite_(suite), ctx_(ctx), iv_(iv) {}

  const QuicSuite* suite_;
  std::unique_ptr<EVP_AEAD_CTX, CtxFree> ctx_;
  std::array<std::uint8_t, kNonceLength> iv_;
};

class HeaderProtectionKey {
 public:
  static std::expected<HeaderProtectionKey, QuicTlsError> make(const QuicSuite& suite,
                                                               std::span<const std::uint8_t> secret);

  // Remove and apply protection in place; the sample starts 4 bytes after the offset.
  std::expected<void, PacketError> unmask_header(std::size_t pn_offset, std::span<std::uint8_t> packet) const;
  std::expected<void, PacketError> mask_header(std::size_t pn_offset, std::span<std::uint8_t> packet) const;
  std::size_t sample_length() const { return kSampleLength; }

  std::array<std::uint8_t, kMaskLength> mask(std::span<const std::uint8_t, kSampleLength> sample) const;

 private:
  struct ChachaKey {
    std::array<std::uint8_t, 32> bytes;
    std::size_t length;
  };
  explicit HeaderProtectionKey(std::variant<AES_KEY, ChachaKey> key) : key_(key) {}
  std::expected<void, PacketError> apply(std::size_t pn_offset, std::span<std::uint8_t> packet,
                                         bool masking) const;

  std::variant<AES_KEY, ChachaKey> key_;
};

// Local keys protect what this endpoint sends, remote keys what it receives.
struct LevelKeys {
  HeaderProtectionKey local_header;
  HeaderProtectionKey remote_header;
  PacketProtectionKey local_packet;
  PacketProtectionKey remote_packet;
};

struct PacketKeyPair {
  PacketProtectionKey local;
  PacketProtectionKey remote;
};

struct DirectionKeys {
  HeaderProtectionKey header;
  PacketProtectionKey packet;
};

// The keys of a level from its pair (local from the write secret).
std::expected<LevelKeys, QuicTlsError> level_keys(const SecretPair& pair);
// The Initial keys for the client's first destination connection id.
std::expected<LevelKeys, QuicTlsError> initial_keys(std::span<const std::uint8_t> destination_id, Side side,
                                                    int version_index);
// One direction's keys from one secret (0-RTT: the EarlyData write secret).
std::expected<DirectionKeys, QuicTlsError> direction_keys(const QuicSuite& suite,
                                                          std::span<const std::uint8_t> secret);
// Packet keys only, for a key phase after the first (header keys never change).
std::expected<PacketKeyPair, QuicTlsError> packet_keys(const SecretPair& pair);

}  // namespace kuvo_quic
