/*
 * Builds, encrypts, opens and unpacks single cdn records, keeping no state between calls. For
 * sending, start() checks the size and writes the header, the caller fills plaintext(), and seal()
 * encrypts in place and gives the buffer up; seal_cdn_record() does all three. For receiving,
 * open_cdn_record() checks lengths, cipher and epoch before it decrypts, and the two functions
 * after it read the plaintext. Both directions build nonce and associated data with the same
 * helpers, so flags, sequence or key changed on the way make opening fail.
 */
#include "kuvo-transport/cdn/record.h"

#include <openssl/aead.h>
#include <openssl/err.h>

#include <fmt/format.h>
#include <string>

#include "kuvo-common/crypto/library_error.h"
#include "kuvo-transport/cdn/cdn_texts.h"

namespace kuvo_transport::cdn {
namespace {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;

constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kSessionIdLength = std::tuple_size_v<SessionId>;
// The 9 is one flags byte plus the 8-byte sequence.
constexpr std::size_t kMaxAssociatedLength = kSessionIdLength + 9 + kRecordKeyLength;

EngineError protocol(std::string_view text) { return EngineError::protocol(std::string(text)); }

// Needs at least 8 bytes, highest first: six zero bytes, then 01 02, give 258.
std::uint64_t read_u64(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

// `out` must hold 8 bytes; i = 0 shifts by 56 and takes the highest byte, i = 7 shifts by 0.
void write_u64(std::span<std::uint8_t> out, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

// The sequence is copied as it stands on the wire. Direction 1 with sequence 5 gives 00 00 00 01,
// seven zero bytes, then 05. Under one key a pair of direction and sequence must not be sealed
// twice, since both ciphers lose their protection when a nonce repeats.
std::array<std::uint8_t, kNonceLength> make_nonce(std::uint8_t direction,
                                                  std::span<const std::uint8_t> sequence) {
  std::array<std::uint8_t, kNonceLength> nonce{};
  nonce[3] = direction;
  std::copy_n(sequence.begin(), 8, nonce.begin() + 4);
  return nonce;
}

// The session id followed by flags, sequence and (when present) the key of `record`.
std::span<const std::uint8_t> associated_data(std::array<std::uint8_t, kMaxAssociatedLength>& out,
                                              const SessionId& session_id,
                                              std::span<const std::uint8_t> record, std::size_t header_end) {
  std::copy(session_id.begin(), session_id.end(), out.begin());
  // Skips the 3 length bytes. A header_end of 12 gives 9 bytes; 44, with a key, gives 41, which
  // exactly fills `out`.
  const auto fields = record.subspan(3, header_end - 3);
  std::copy(fields.begin(), fields.end(), out.begin() + kSessionIdLength);
  return std::span<const std::uint8_t>(out).first(kSessionIdLength + fields.size());
}

}  // namespace

EngineResult<RecordDraft> RecordDraft::start(std::uint8_t flags, std::uint64_t sequence,
                                             const std::optional<X25519Key>& key,
                                             std::size_t plaintext_length) {
  const bool with_key = (flags & kFlagKey) != 0;
  const std::size_t key_length = with_key ? kRecordKeyLength : 0;
  // The largest draft has plaintext + key = 0xFFFE7. Header and tag without the length field add
  // 25, so its length field is 0x100000, exactly kOpenLengthLimit, and still fits three bytes.
  if (plaintext_length + key_length + 9 > kSealLimit) return std::unexpected(protocol(kTextTooLong));
  const std::size_t header_end = kRecordHeaderLength + key_length;
  const std::size_t total = header_end + plaintext_length + kRecordTagLength;
  std::vector<std::uint8_t> bytes(total);
  // The length does not count its own 3 bytes: 100 plaintext bytes without a key make total 128
  // and the field 125, written 00 00 7D.
  const std::size_t length_field = total - 3;
  bytes[0] = static_cast<std::uint8_t>(length_field >> 16);
  bytes[1] = static_cast<std::uint8_t>(length_field >> 8);
  bytes[2] = static_cast<std::uint8_t>(length_field);
  bytes[3] = flags;
  write_u64(std::span(bytes).subspan(4, 8), sequence);
  if (with_key) {
    const X25519Key written = key.value_or(X25519Key{});
    std::copy(written.begin(), written.end(), bytes.begin() + kRecordHeaderLength);
  }
  return RecordDraft(std::move(bytes), header_end, plaintext_length);
}

// Callable only on an rvalue, because it uses the draft up: success moves the buffer out. The
// nonce takes the sequence from the header already written, so the two cannot disagree.
EngineResult<std::vector<std::uint8_t>> RecordDraft::seal(const RecordAead& aead, std::uint8_t direction,
                                                          const SessionId& session_id) && {
  const auto nonce = make_nonce(direction, std::span(bytes_).subspan(4, 8));
  std::array<std::uint8_t, kMaxAssociatedLength> ad_buffer{};
  const auto ad = associated_data(ad_buffer, session_id, bytes_, plaintext_offset_);
  std::uint8_t* text = bytes_.data() + plaintext_offset_;
  std::uint8_t* tag = text + plaintext_length_;
  std::size_t tag_length = 0;
  // Input and output are the same bytes, which the AEAD allows when both start at the same
  // address. The tag lands right behind them, in the 16 bytes start() reserved.
  if (!EVP_AEAD_CTX_seal_scatter(aead.get(), text, tag, &tag_length, kRecordTagLength, nonce.data(),
                                 nonce.size(), text, plaintext_length_, nullptr, 0, ad.data(), ad.size()) ||
      tag_length != kRecordTagLength) {
    return std::unexpected(
        EngineError::other(fmt::format(fmt::runtime(kTextSealFailed), kuvo_common::library_error())));
  }
  return std::move(bytes_);
}

EngineResult<std::vector<std::uint8_t>> seal_cdn_record(const RecordAead& aead, std::uint8_t direction,
                                                        std::uint8_t flags, std::uint64_t sequence,
                                                        const std::optional<X25519Key>& key,
                                                        std::span<const std::uint8_t> plaintext,
                                                        const SessionId& session_id) {
  auto draft = RecordDraft::start(flags, sequence, key, plaintext.size());
  if (!draft) return std::unexpected(draft.error());
  std::copy(plaintext.begin(), plaintext.end(), draft->plaintext().begin());
  return std::move(*draft).seal(aead, direction, session_id);
}

EngineResult<OpenedRecord> open_cdn_record(std::vector<std::uint8_t> record, const OpeningKeys& keys) {
  if (record.size() < 3) return std::unexpected(protocol(kTextUnreadable));
  const std::size_t length_field =
      (std::size_t{record[0]} << 16) | (std::size_t{record[1]} << 8) | std::size_t{record[2]};
  // The buffer may be longer than the record it states; what follows the first `total` bytes is
  // not decrypted.
  if (length_field > kOpenLengthLimit || record.size() < length_field + 3) {
    return std::unexpected(protocol(kTextUnreadable));
  }
  const std::size_t total = length_field + 3;
  // Refused before anything is decrypted: a channel never changes its cipher.
  if (total < 4) return std::unexpected(protocol(kTextUnreadable));
  const std::uint8_t flags = record[3];
  const bool chacha = (flags & kFlagChaCha20) != 0;
  if (chacha != (keys.cipher == CdnCipher::ChaCha20Poly1305))
    return std::unexpected(protocol(kTextCipherChanged));
  const bool with_key = (flags & kFlagKey) != 0;
  const std::size_t header_end = kRecordHeaderLength + (with_key ? kRecordKeyLength : 0);
  // Keeps text_length below from wrapping: a record needs at least 28 bytes, or 60 with a key. It
  // also guarantees that the sequence in bytes 4 to 11 is there.
  if (total < header_end + kRecordTagLength) return std::unexpected(protocol(kTextUnreadable));

  const EpochKeys* epoch = nullptr;
  // The upper four bits number the epoch. Flags 0x13 mean epoch 1 with ChaCha20 and a key; 0x20
  // would be epoch 2 and is refused.
  switch (flags >> 4) {
    case 0: epoch = &keys.epoch0; break;
    case 1:
      if (keys.epoch1 == nullptr) return std::unexpected(protocol(kTextEpochNotReady));
      epoch = keys.epoch1;
      break;
    default: return std::unexpected(protocol(kTextUnknownEpoch));
  }

  const std::span<const std::uint8_t> whole = std::span<const std::uint8_t>(record).first(total);
  // The direction comes from `keys`, as the record does not carry it. A record sealed for the
  // other direction therefore gets a different nonce here and fails to open.
  const auto nonce = make_nonce(keys.peer_direction, whole.subspan(4, 8));
  std::array<std::uint8_t, kMaxAssociatedLength> ad_buffer{};
  const auto ad = associated_data(ad_buffer, keys.session_id, whole, header_end);
  const std::size_t text_length = total - header_end - kRecordTagLength;
  std::uint8_t* text = record.data() + header_end;
  const std::uint8_t* tag = text + text_length;
  if (!EVP_AEAD_CTX_open_gather(epoch->for_direction(keys.peer_direction).get(), text, nonce.data(),
                                nonce.size(), text, text_length, tag, kRecordTagLength, ad.data(),
                                ad.size())) {
    // The failed open leaves an entry in the library's per-thread error queue; left there, it
    // could show up in the report of a later, unrelated failure.
    ERR_clear_error();
    return std::unexpected(protocol(kTextBadSignature));
  }

  OpenedRecord opened;
  opened.flags = flags;
  opened.sequence = read_u64(whole.subspan(4, 8));
  if (with_key) {
    opened.key.emplace();
    std::copy_n(whole.begin() + kRecordHeaderLength, kRecordKeyLength, opened.key->begin());
  }
  // Offsets are kept instead of pointers, so plaintext() stays right when the OpenedRecord is
  // copied or moved.
  opened.plaintext_offset = header_end;
  opened.plaintext_length = text_length;
  opened.bytes = std::move(record);
  return opened;
}

// Reads the 8 bytes behind the data length without checking that length, which is left to
// take_record_payload().
std::optional<std::uint64_t> plaintext_acknowledgement(std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() < kPlaintextHeaderLength) return std::nullopt;
  return read_u64(plaintext.subspan(2, 8));
}

// Both checks come before any change, so a refused plaintext leaves `received` and `expected` as
// they were. A record with data length 0 appends nothing but still counts. Sequence numbers are
// not seen here, so the caller must pass each record once and in order.
EngineResult<void> take_record_payload(std::span<const std::uint8_t> plaintext, ByteQueue& received,
                                       std::uint64_t& expected) {
  if (plaintext.size() < kPlaintextHeaderLength) return std::unexpected(protocol(kTextShorterThanHeader));
  const std::size_t data_length = (std::size_t{plaintext[0]} << 8) | plaintext[1];
  // Data length bytes 01 02 mean 258, so the plaintext must have at least 268 bytes; anything
  // beyond that is padding and is dropped.
  if (plaintext.size() < data_length + kPlaintextHeaderLength) {
    return std::unexpected(protocol(kTextDataBeyondRecord));
  }
  const auto data = plaintext.subspan(kPlaintextHeaderLength, data_length);
  received.append(data);
  ++expected;
  return {};
}

}  // namespace kuvo_transport::cdn
