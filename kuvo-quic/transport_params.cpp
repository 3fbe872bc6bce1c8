/*
 * Converts between TransportParameters and the wire form, a run of identifier, length and value
 * triples with varint identifiers and lengths. Encoding appends to the caller's buffer and leaves
 * out integers that equal their defaults. Decoding starts from those defaults, cuts off one triple
 * at a time, refuses a known identifier seen before, and passes the value to apply, which fills
 * the matching field. The first error ends decoding and no partial result is returned. Malformed
 * stands for bytes of the wrong shape or a repeat, IllegalValue for well-formed values outside a
 * limit.
 */
#include "kuvo-quic/transport_params.h"

#include <algorithm>
#include <bitset>

#include "kuvo-common/varint.h"

namespace kuvo_quic {
namespace {

// Unscoped, so the names convert to the 64-bit wire identifiers without casts and can serve as
// case labels for one.
enum Id : std::uint64_t {
  kOriginalDestinationConnectionId = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialSourceConnectionId = 0x0f,
  kRetrySourceConnectionId = 0x10,
  kMaxDatagramFrameSize = 0x20,
  kGreaseQuicBit = 0x2ab2,
};

// Limits of RFC 9000 §18.2 and §4.6.
constexpr std::uint64_t kMinUdpPayloadSize = 1200;
constexpr std::uint64_t kMaxAckDelayExponent = 20;
// An exclusive bound, unlike the others here: apply compares with <, so 16383 passes and 16384 is
// refused.
constexpr std::uint64_t kMaxAckDelayLimitMs = std::uint64_t{1} << 14;
constexpr std::uint64_t kMinActiveConnectionIdLimit = 2;
constexpr std::uint64_t kMaxStreams = std::uint64_t{1} << 60;
// The size with an empty connection id: two addresses with ports, the id's length byte and the
// token.
constexpr std::size_t kPreferredAddressFixedLength = 4 + 2 + 16 + 2 + 1 + kStatelessResetTokenLength;

using Bytes = std::vector<std::uint8_t>;

// An empty value still writes the identifier and a zero length, which is how the flag parameters
// are sent.
void put_parameter(Bytes& out, std::uint64_t id, std::span<const std::uint8_t> value) {
  kuvo_common::put_varint(out, id);
  kuvo_common::put_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void put_integer(Bytes& out, std::uint64_t id, std::uint64_t value) {
  // Eight bytes hold the longest QUIC varint. The integer is encoded here first because its
  // encoded size must precede it as the parameter's length.
  std::array<std::uint8_t, 8> encoded{};
  const std::size_t n = kuvo_common::write_varint(value, encoded);
  put_parameter(out, id, std::span(encoded).first(n));
}

// Leaving out a default is lossless only while the decoder starts from the same default, so the
// two must change together.
void put_integer_unless(Bytes& out, std::uint64_t id, std::uint64_t value, std::uint64_t default_value) {
  if (value != default_value) put_integer(out, id, value);
}

// High byte first: 4433 is 0x1151 and goes out as 11 51.
void put_port(Bytes& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
}

// The field order fixes the offsets read_preferred_address uses: IPv4 at 0, its port at 4, IPv6 at
// 6, its port at 22, the id length at 24, the id at 25, then the token.
Bytes preferred_address_value(const PreferredAddress& a) {
  Bytes v(a.ipv4.begin(), a.ipv4.end());
  put_port(v, a.ipv4_port);
  v.insert(v.end(), a.ipv6.begin(), a.ipv6.end());
  put_port(v, a.ipv6_port);
  v.push_back(a.connection_id.length);
  v.insert(v.end(), a.connection_id.view().begin(), a.connection_id.view().end());
  v.insert(v.end(), a.stateless_reset_token.begin(), a.stateless_reset_token.end());
  return v;
}

using Result = std::expected<void, TransportParameterError>;
constexpr auto kMalformed = TransportParameterError::Malformed;
constexpr auto kIllegal = TransportParameterError::IllegalValue;

// A varint that fills the whole value.
std::expected<std::uint64_t, TransportParameterError> read_integer(std::span<const std::uint8_t> value) {
  auto decoded = kuvo_common::decode_varint(value);
  // The length comparison refuses bytes after the varint: in 0a 00 the varint takes one byte of
  // two, so the value is Malformed.
  if (!decoded || decoded->length != value.size()) return std::unexpected(kMalformed);
  return decoded->value;
}

std::expected<ConnectionId, TransportParameterError> read_connection_id(std::span<const std::uint8_t> value) {
  auto id = ConnectionId::from(value);
  if (!id) return std::unexpected(kMalformed);
  return *id;
}

// Reads two bytes unchecked; the caller must have tested the size.
std::uint16_t read_port(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::expected<PreferredAddress, TransportParameterError> read_preferred_address(
    std::span<const std::uint8_t> v) {
  // Covers every fixed offset read below, up to v[24].
  if (v.size() < kPreferredAddressFixedLength) return std::unexpected(kMalformed);
  PreferredAddress a;
  std::copy_n(v.begin(), 4, a.ipv4.begin());
  a.ipv4_port = read_port(&v[4]);
  std::copy_n(v.begin() + 6, 16, a.ipv6.begin());
  a.ipv6_port = read_port(&v[22]);
  const std::size_t id_length = v[24];
  // An exact match refuses both cut and overlong values and keeps the id and token copies in
  // range. It runs before the id length is judged, so a length that disagrees with the size is
  // Malformed, not IllegalValue.
  if (v.size() != kPreferredAddressFixedLength + id_length) return std::unexpected(kMalformed);
  // A server that moves must give the new path a connection id (RFC 9000 §18.2).
  if (id_length == 0 || id_length > kMaxConnectionIdLength) return std::unexpected(kIllegal);
  // Dereferenced without a test because the id length was just held to 1 through
  // kMaxConnectionIdLength.
  a.connection_id = *ConnectionId::from(v.subspan(25, id_length));
  std::copy_n(v.begin() + 25 + id_length, kStatelessResetTokenLength, a.stateless_reset_token.begin());
  return a;
}

Result check_limit(bool within) { return within ? Result{} : std::unexpected(kIllegal); }

// Stores one parameter's value in its field. Limits are tested after the store, so on IllegalValue
// p may already hold the bad number and the caller has to discard it, as the decoder does.
Result apply(TransportParameters& p, std::uint64_t id, std::span<const std::uint8_t> value) {
  auto integer = [&](std::uint64_t& field) -> Result {
    auto v = read_integer(value);
    if (!v) return std::unexpected(v.error());
    field = *v;
    return {};
  };
  auto connection_id = [&](std::optional<ConnectionId>& field) -> Result {
    auto v = read_connection_id(value);
    if (!v) return std::unexpected(v.error());
    field = *v;
    return {};
  };
  Result r;
  switch (id) {
    case kOriginalDestinationConnectionId: return connection_id(p.original_destination_connection_id);
    case kInitialSourceConnectionId: return connection_id(p.initial_source_connection_id);
    case kRetrySourceConnectionId: return connection_id(p.retry_source_connection_id);
    case kStatelessResetToken:
      if (value.size() != kStatelessResetTokenLength) return std::unexpected(kMalformed);
      p.stateless_reset_token.emplace();
      std::copy(value.begin(), value.end(), p.stateless_reset_token->begin());
      return {};
    case kMaxIdleTimeout: return integer(p.max_idle_timeout_ms);
    case kMaxUdpPayloadSize:
      // A malformed varint returns here with the field unchanged; only a value that was read
      // reaches the limit. 1199 is stored and then refused.
      if (r = integer(p.max_udp_payload_size); !r) return r;
      return check_limit(p.max_udp_payload_size >= kMinUdpPayloadSize);
    case kInitialMaxData: return integer(p.initial_max_data);
    case kInitialMaxStreamDataBidiLocal: return integer(p.initial_max_stream_data_bidi_local);
    case kInitialMaxStreamDataBidiRemote: return integer(p.initial_max_stream_data_bidi_remote);
    case kInitialMaxStreamDataUni: return integer(p.initial_max_stream_data_uni);
    case kInitialMaxStreamsBidi:
      if (r = integer(p.initial_max_streams_bidi); !r) return r;
      return check_limit(p.initial_max_streams_bidi <= kMaxStreams);
    case kInitialMaxStreamsUni:
      if (r = integer(p.initial_max_streams_uni); !r) return r;
      return check_limit(p.initial_max_streams_uni <= kMaxStreams);
    case kAckDelayExponent:
      if (r = integer(p.ack_delay_exponent); !r) return r;
      return check_limit(p.ack_delay_exponent <= kMaxAckDelayExponent);
    case kMaxAckDelay:
      if (r = integer(p.max_ack_delay_ms); !r) return r;
      return check_limit(p.max_ack_delay_ms < kMaxAckDelayLimitMs);
    case kDisableActiveMigration:
      // Presence alone carries the meaning, so any value byte is an error.
      if (!value.empty()) return std::unexpected(kMalformed);
      p.disable_active_migration = true;
      return {};
    case kPreferredAddress: {
      auto a = read_preferred_address(value);
      if (!a) return std::unexpected(a.error());
      p.preferred_address = *a;
      return {};
    }
    case kActiveConnectionIdLimit:
      if (r = integer(p.active_connection_id_limit); !r) return r;
      return check_limit(p.active_connection_id_limit >= kMinActiveConnectionIdLimit);
    case kMaxDatagramFrameSize: {
      // Read into a local so the optional is set only on success. A received 0 gives an optional
      // holding 0, distinct from an absent parameter.
      std::uint64_t size = 0;
      if (r = integer(size); !r) return r;
      p.max_datagram_frame_size = size;
      return {};
    }
    case kGreaseQuicBit:
      if (!value.empty()) return std::unexpected(kMalformed);
      p.grease_quic_bit = true;
      return {};
    // Unknown identifiers are accepted and ignored; the decoder has already stepped over their
    // value.
    default: return {};
  }
}

// Known identifiers as bit positions, to find a parameter sent twice.
std::optional<std::size_t> known_slot(std::uint64_t id) {
  // Identifiers 0x00 to 0x10 are their own slots, 0 to 16, and the two outliers take 17 and 18.
  // That makes the 19 bits of seen in the decoder, which must grow with a new slot. Unknown
  // identifiers get none, so their repeats go unnoticed.
  if (id <= kRetrySourceConnectionId) return static_cast<std::size_t>(id);
  if (id == kMaxDatagramFrameSize) return 17;
  if (id == kGreaseQuicBit) return 18;
  return std::nullopt;
}

}  // namespace

std::string_view error_name(TransportParameterError error) {
  return error == TransportParameterError::Malformed ? "Malformed" : "IllegalValue";
}

// Appends without clearing out, and writes values as given with no check against the decoder's
// limits.
void encode_transport_parameters(const TransportParameters& p, std::vector<std::uint8_t>& out) {
  if (p.original_destination_connection_id) {
    put_parameter(out, kOriginalDestinationConnectionId, p.original_destination_connection_id->view());
  }
  put_integer_unless(out, kMaxIdleTimeout, p.max_idle_timeout_ms, 0);
  if (p.stateless_reset_token) put_parameter(out, kStatelessResetToken, *p.stateless_reset_token);
  put_integer_unless(out, kMaxUdpPayloadSize, p.max_udp_payload_size, kDefaultMaxUdpPayloadSize);
  put_integer_unless(out, kInitialMaxData, p.initial_max_data, 0);
  put_integer_unless(out, kInitialMaxStreamDataBidiLocal, p.initial_max_stream_data_bidi_local, 0);
  put_integer_unless(out, kInitialMaxStreamDataBidiRemote, p.initial_max_stream_data_bidi_remote, 0);
  put_integer_unless(out, kInitialMaxStreamDataUni, p.initial_max_stream_data_uni, 0);
  put_integer_unless(out, kInitialMaxStreamsBidi, p.initial_max_streams_bidi, 0);
  put_integer_unless(out, kInitialMaxStreamsUni, p.initial_max_streams_uni, 0);
  put_integer_unless(out, kAckDelayExponent, p.ack_delay_exponent, kDefaultAckDelayExponent);
  put_integer_unless(out, kMaxAckDelay, p.max_ack_delay_ms, kDefaultMaxAckDelayMs);
  if (p.disable_active_migration) put_parameter(out, kDisableActiveMigration, {});
  if (p.preferred_address)
    put_parameter(out, kPreferredAddress, preferred_address_value(*p.preferred_address));
  put_integer_unless(out, kActiveConnectionIdLimit, p.active_connection_id_limit,
                     kDefaultActiveConnectionIdLimit);
  if (p.initial_source_connection_id) {
    put_parameter(out, kInitialSourceConnectionId, p.initial_source_connection_id->view());
  }
  if (p.retry_source_connection_id)
    put_parameter(out, kRetrySourceConnectionId, p.retry_source_connection_id->view());
  // Written whenever set, even when 0, because the absent state is the empty optional and not a
  // default number.
  if (p.max_datagram_frame_size) put_integer(out, kMaxDatagramFrameSize, *p.max_datagram_frame_size);
  if (p.grease_quic_bit) put_parameter(out, kGreaseQuicBit, {});
}

std::expected<TransportParameters, TransportParameterError> decode_server_transport_parameters(
    std::span<const std::uint8_t> bytes) {
  TransportParameters params;
  std::bitset<19> seen;
  while (!bytes.empty()) {
    auto id = kuvo_common::decode_varint(bytes);
    if (!id) return std::unexpected(kMalformed);
    bytes = bytes.subspan(id->length);
    auto length = kuvo_common::decode_varint(bytes);
    // Compares the declared length with the bytes left after the length varint, so the cast,
    // first() and subspan() below stay in range.
    if (!length || bytes.size() - length->length < length->value) return std::unexpected(kMalformed);
    bytes = bytes.subspan(length->length);
    const auto value = bytes.first(static_cast<std::size_t>(length->value));
    bytes = bytes.subspan(value.size());
    if (auto slot = known_slot(id->value)) {
      // Tested before apply, so a repeat fails even when both copies hold the same value.
      if (seen.test(*slot)) return std::unexpected(kMalformed);
      seen.set(*slot);
    }
    if (auto r = apply(params, id->value, value); !r) return std::unexpected(r.error());
  }
  return params;
}

}  // namespace kuvo_quic
