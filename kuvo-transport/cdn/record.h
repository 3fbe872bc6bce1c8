#pragma once
// One cdn record on the wire:
//   u24 L (bytes that follow) | u8 flags | u64 sequence | [32-byte X25519 key] |
//   ciphertext | 16-byte tag
// and the plaintext inside: u16 data length d | u64 acknowledgement | d data bytes |
// padding. Integers are big-endian. The nonce is 00 00 00 | direction | sequence, the
// associated data the session id followed by flags, sequence and key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-transport/cdn/byte_queue.h"
#include "kuvo-transport/cdn/record_keys.h"

namespace kuvo_transport::cdn {

inline constexpr std::uint8_t kFlagKey = 0x01;
inline constexpr std::uint8_t kFlagChaCha20 = 0x02;
inline constexpr std::uint8_t kFlagEpoch1 = 0x10;

inline constexpr std::uint8_t kEngineDirection = 1;
inline constexpr std::uint8_t kNodeDirection = 2;

inline constexpr std::size_t kRecordHeaderLength = 12;  // length, flags, sequence
inline constexpr std::size_t kRecordKeyLength = 32;
inline constexpr std::size_t kRecordTagLength = 16;
inline constexpr std::size_t kPlaintextHeaderLength = 10;  // data length, acknowledgement
// Sealing refuses plaintext + key + 9 above this; the download cutter refuses a length
// field above kMaxLengthField (a record of more than 1 MiB with its length field).
inline constexpr std::size_t kSealLimit = 0xFFFF0;
inline constexpr std::size_t kMaxLengthField = 0xFFFFD;
// Opening: a length field above this cannot be a record.
inline constexpr std::size_t kOpenLengthLimit = 0x100000;

// A sealed record, shared between the unacknowledged queue and its upload.
using SharedRecord = std::shared_ptr<const std::vector<std::uint8_t>>;

// A record being made: the header is written, the plaintext is filled in place, then
// seal() encrypts it there and appends the tag.
class RecordDraft {
 public:
  // "cdn: запись длиннее предела" when the plaintext does not fit a record.
  static kuvo_common::EngineResult<RecordDraft> start(std::uint8_t flags, std::uint64_t sequence,
                                                      const std::optional<X25519Key>& key,
                                                      std::size_t plaintext_length);
  std::span<std::uint8_t> plaintext() {
    return std::span(bytes_).subspan(plaintext_offset_, plaintext_length_);
  }
  kuvo_common::EngineResult<std::vector<std::uint8_t>> seal(const RecordAead& aead, std::uint8_t direction,
                                                            const SessionId& session_id) &&;

 private:
  RecordDraft(std::vector<std::uint8_t> bytes, std::size_t plaintext_offset, std::size_t plaintext_length)
      : bytes_(std::move(bytes)), plaintext_offset_(plaintext_offset), plaintext_length_(plaintext_length) {}
  std::vector<std::uint8_t> bytes_;
  std::size_t plaintext_offset_;
  std::size_t plaintext_length_;
};

// Seals a whole plaintext in one call. The key is written when flags bit 0 is set.
kuvo_common::EngineResult<std::vector<std::uint8_t>> seal_cdn_record(
    const RecordAead& aead, std::uint8_t direction, std::uint8_t flags, std::uint64_t sequence,
    const std::optional<X25519Key>& key, std::span<const std::uint8_t> plaintext,
    const SessionId& session_id);

// What opening a record needs of the channel.
struct OpeningKeys {
  CdnCipher cipher;
  const EpochKeys& epoch0;
  const EpochKeys* epoch1;      // null until the key change
  std::uint8_t peer_direction;  // the direction byte of the records being opened
  const SessionId& session_id;
};

// An opened record; the plaintext is decrypted in the record's own buffer.
struct OpenedRecord {
  std::uint8_t flags = 0;
  std::uint64_t sequence = 0;
  std::optional<X25519Key> key;
  std::vector<std::uint8_t> bytes;
  std::size_t plaintext_offset = 0;
  std::size_t plaintext_length = 0;

  std::span<const std::uint8_t> plaintext() const {
    return std::span(bytes).subspan(plaintext_offset, plaintext_length);
  }
};

kuvo_common::EngineResult<OpenedRecord> open_cdn_record(std::vector<std::uint8_t> record,
                                                        const OpeningKeys& keys);

// The acknowledgement a plaintext carries, when it is long enough to carry one.
std::optional<std::uint64_t> plaintext_acknowledgement(std::span<const std::uint8_t> plaintext);

// Checks the plaintext header, appends the data bytes and counts the record as delivered.
kuvo_common::EngineResult<void> take_record_payload(std::span<const std::uint8_t> plaintext,
                                                    ByteQueue& received, std::uint64_t& expected);

}  // namespace kuvo_transport::cdn
