// The transport-parameter codec against ngtcp2's encoder and decoder, and the limits a
// server's list is held to.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kuvo-common/varint.h"
#include "kuvo-quic/tests/test_hex.h"
#include "kuvo-quic/transport_params.h"

namespace kuvo_quic {
namespace {

using kuvo_quic_test::from_hex;

// The result of ConnectionId::from is dereferenced unchecked, so hex must spell an id that it
// accepts.
ConnectionId cid(std::string_view hex) { return *ConnectionId::from(from_hex(hex)); }

// Value-initialising out zeroes the bytes of data past datalen, so a short id leaves no
// indeterminate tail in the C struct.
ngtcp2_cid to_ngtcp2(const ConnectionId& id) {
  ngtcp2_cid out{};
  out.datalen = id.length;
  std::copy(id.view().begin(), id.view().end(), out.data);
  return out;
}

ConnectionId from_ngtcp2(const ngtcp2_cid& id) { return *ConnectionId::from({id.data, id.datalen}); }

// A server's list with every parameter away from its default.
TransportParameters full_server_parameters() {
  TransportParameters p;
  p.original_destination_connection_id = cid("8394c8f03e515708");
  p.max_idle_timeout_ms = 30000;
  p.stateless_reset_token = StatelessResetToken{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  p.max_udp_payload_size = 1472;
  p.initial_max_data = 16 << 20;
  // The three stream windows get distinct values, 8388608, 4194304 and 1048576, so a codec that
  // swaps two of these fields fails the comparison instead of passing by chance.
  p.initial_max_stream_data_bidi_local = 8 << 20;
  p.initial_max_stream_data_bidi_remote = 4 << 20;
  p.initial_max_stream_data_uni = 1 << 20;
  p.initial_max_streams_bidi = 1024;
  p.initial_max_streams_uni = 16;
  p.ack_delay_exponent = 10;
  p.max_ack_delay_ms = 40;
  p.disable_active_migration = true;
  PreferredAddress a;
  a.ipv4 = {192, 0, 2, 1};
  a.ipv4_port = 4433;
  // Setting just the first and last bytes makes a shifted or shortened copy of the 16-byte address
  // show up as a difference.
  a.ipv6[0] = 0x20;
  a.ipv6[15] = 1;
  a.ipv6_port = 4434;
  a.connection_id = cid("0102030405060708");
  a.stateless_reset_token.fill(0x77);
  p.preferred_address = a;
  p.active_connection_id_limit = 8;
  p.initial_source_connection_id = cid("f067a5502a4262b5");
  p.retry_source_connection_id = cid("aabbccdd");
  p.max_datagram_frame_size = 65535;
  p.grease_quic_bit = true;
  return p;
}

// Maps our struct onto ngtcp2's, so that its encoder can produce the bytes our decoder is tested
// on. Optionals become a present flag plus a value where ngtcp2 has such a flag.
ngtcp2_transport_params to_ngtcp2(const TransportParameters& p) {
  ngtcp2_transport_params n;
  // n is uninitialised until this call fills it, so it must come before the assignments; fields
  // not set below keep ngtcp2's defaults.
  ngtcp2_transport_params_default(&n);
  if (p.original_destination_connection_id)
    n.original_dcid = to_ngtcp2(*p.original_destination_connection_id);
  // ngtcp2 counts durations in nanoseconds, ours are in milliseconds: 30000 becomes 30,000,000,000
  // here and is divided back in from_ngtcp2.
  n.max_idle_timeout = p.max_idle_timeout_ms * NGTCP2_MILLISECONDS;
  if (p.stateless_reset_token) {
    n.stateless_reset_token_present = 1;
    std::copy(p.stateless_reset_token->begin(), p.stateless_reset_token->end(), n.stateless_reset_token);
  }
  n.max_udp_payload_size = p.max_udp_payload_size;
  n.initial_max_data = p.initial_max_data;
  n.initial_max_stream_data_bidi_local = p.initial_max_stream_data_bidi_local;
  n.initial_max_stream_data_bidi_remote = p.initial_max_stream_data_bidi_remote;
  n.initial_max_stream_data_uni = p.initial_max_stream_data_uni;
  n.initial_max_streams_bidi = p.initial_max_streams_bidi;
  n.initial_max_streams_uni = p.initial_max_streams_uni;
  n.ack_delay_exponent = p.ack_delay_exponent;
  n.max_ack_delay = p.max_ack_delay_ms * NGTCP2_MILLISECONDS;
  n.disable_active_migration = p.disable_active_migration;
  if (p.preferred_address) {
    const PreferredAddress& a = *p.preferred_address;
    n.preferred_address_present = 1;
    // PreferredAddress has no way to say that one address family is missing, so both flags are
    // raised together.
    n.preferred_address.ipv4_present = 1;
    n.preferred_address.ipv6_present = 1;
    // The address bytes are already in network order and are copied as they stand; the ports are
    // host integers, so they need htons.
    std::memcpy(&n.preferred_address.ipv4.sin_addr, a.ipv4.data(), 4);
    n.preferred_address.ipv4.sin_port = htons(a.ipv4_port);
    std::memcpy(&n.preferred_address.ipv6.sin6_addr, a.ipv6.data(), 16);
    n.preferred_address.ipv6.sin6_port = htons(a.ipv6_port);
    n.preferred_address.cid = to_ngtcp2(a.connection_id);
    std::copy(a.stateless_reset_token.begin(), a.stateless_reset_token.end(),
              n.preferred_address.stateless_reset_token);
  }
  n.active_connection_id_limit = p.active_connection_id_limit;
  if (p.initial_source_connection_id) n.initial_scid = to_ngtcp2(*p.initial_source_connection_id);
  if (p.retry_source_connection_id) {
    n.retry_scid_present = 1;
    n.retry_scid = to_ngtcp2(*p.retry_source_connection_id);
  }
  // ngtcp2 has no present flag for this field and uses 0 for absent, so an empty optional and one
  // holding 0 look the same after this line.
  n.max_datagram_frame_size = p.max_datagram_frame_size.value_or(0);
  n.grease_quic_bit = p.grease_quic_bit;
  return n;
}

// The inverse of to_ngtcp2, giving a struct that can be compared whole with the one a test began
// from. The server flag decides whether original_dcid is taken: a client's list has none, and
// filling the optional would make the result unequal to client_parameters().
TransportParameters from_ngtcp2(const ngtcp2_transport_params& n, bool server) {
  TransportParameters p;
  if (server) p.original_destination_connection_id = from_ngtcp2(n.original_dcid);
  p.max_idle_timeout_ms = n.max_idle_timeout / NGTCP2_MILLISECONDS;
  if (n.stateless_reset_token_present) {
    // The optional needs a value before begin() can be used as a destination for the 16 token
    // bytes.
    p.stateless_reset_token.emplace();
    std::copy_n(n.stateless_reset_token, 16, p.stateless_reset_token->begin());
  }
  p.max_udp_payload_size = n.max_udp_payload_size;
  p.initial_max_data = n.initial_max_data;
  p.initial_max_stream_data_bidi_local = n.initial_max_stream_data_bidi_local;
  p.initial_max_stream_data_bidi_remote = n.initial_max_stream_data_bidi_remote;
  p.initial_max_stream_data_uni = n.initial_max_stream_data_uni;
  p.initial_max_streams_bidi = n.initial_max_streams_bidi;
  p.initial_max_streams_uni = n.initial_max_streams_uni;
  p.ack_delay_exponent = n.ack_delay_exponent;
  p.max_ack_delay_ms = n.max_ack_delay / NGTCP2_MILLISECONDS;
  p.disable_active_migration = n.disable_active_migration != 0;
  if (n.preferred_address_present) {
    PreferredAddress a;
    std::memcpy(a.ipv4.data(), &n.preferred_address.ipv4.sin_addr, 4);
    a.ipv4_port = ntohs(n.preferred_address.ipv4.sin_port);
    std::memcpy(a.ipv6.data(), &n.preferred_address.ipv6.sin6_addr, 16);
    a.ipv6_port = ntohs(n.preferred_address.ipv6.sin6_port);
    a.connection_id = from_ngtcp2(n.preferred_address.cid);
    std::copy_n(n.preferred_address.stateless_reset_token, 16, a.stateless_reset_token.begin());
    p.preferred_address = a;
  }
  p.active_connection_id_limit = n.active_connection_id_limit;
  // Taken without a flag, which fits both lists in these tests because each sets an initial source
  // connection id.
  p.initial_source_connection_id = from_ngtcp2(n.initial_scid);
  if (n.retry_scid_present) p.retry_source_connection_id = from_ngtcp2(n.retry_scid);
  // Zero turns back into an empty optional, matching value_or(0) in to_ngtcp2.
  if (n.max_datagram_frame_size != 0) p.max_datagram_frame_size = n.max_datagram_frame_size;
  p.grease_quic_bit = n.grease_quic_bit != 0;
  return p;
}

// Leaves the original and retry connection ids, the reset token and the preferred address unset,
// since QUIC allows only servers to send them.
TransportParameters client_parameters() {
  TransportParameters p;
  p.max_idle_timeout_ms = 30000;
  p.max_udp_payload_size = 1472;
  p.initial_max_data = 16 << 20;
  p.initial_max_stream_data_bidi_local = 8 << 20;
  p.initial_max_stream_data_bidi_remote = 8 << 20;
  p.initial_max_stream_data_uni = 8 << 20;
  p.initial_max_streams_bidi = 1024;
  p.initial_max_streams_uni = 16;
  p.initial_source_connection_id = cid("c0ffee");
  p.max_datagram_frame_size = 65535;
  return p;
}

// Checks the encoder: our bytes go through ngtcp2's decoder and from_ngtcp2, and the result must
// equal the input in every compared field. Each row's type and server flag have to name the same
// role.
TEST(QuicTransportParameters, OursDecodedByNgtcp2) {
  struct Row {
    const char* name;
    TransportParameters params;
    ngtcp2_transport_params_type type;
    bool server;
  };
  const Row rows[] = {
      {"server, every parameter", full_server_parameters(), NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
       true},
      {"our own client list", client_parameters(), NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> encoded;
    encode_transport_parameters(row.params, encoded);
    ngtcp2_transport_params decoded;
    // Fatal on purpose of order: decoded holds nothing usable after a failed decode, so the
    // comparison below must not run.
    ASSERT_EQ(ngtcp2_decode_transport_params(&decoded, row.type, encoded.data(), encoded.size()), 0);
    EXPECT_EQ(from_ngtcp2(decoded, row.server), row.params);
  }
}

// Checks the decoder in the other direction, with ngtcp2 writing the bytes and our server-list
// decoder reading them.
TEST(QuicTransportParameters, Ngtcp2sDecodedByOurs) {
  // The second case, built by a lambda called on the spot, clears four optionals, so that absence
  // has to survive the trip as well as presence.
  for (const TransportParameters& params : {full_server_parameters(), [] {
                                              auto p = full_server_parameters();
                                              p.preferred_address.reset();
                                              p.retry_source_connection_id.reset();
                                              p.stateless_reset_token.reset();
                                              p.max_datagram_frame_size.reset();
                                              return p;
                                            }()}) {
    const ngtcp2_transport_params n = to_ngtcp2(params);
    std::vector<std::uint8_t> encoded(512);
    const auto length = ngtcp2_encode_transport_params(encoded.data(), encoded.size(),
                                                       NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, &n);
    // The encoder returns a signed length, negative on failure. Testing it first keeps the cast
    // below from turning an error into a huge size for resize.
    ASSERT_GT(length, 0);
    encoded.resize(static_cast<std::size_t>(length));
    auto ours = decode_server_transport_parameters(encoded);
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, params);
  }
}

// Builds one identifier, length, value triple without judging the value, so tests can form lists
// the encoder would not write. The length always matches the value; cut lists are spelled out in
// hex instead. Example: id 0x04 with 0a 00 gives 04 02 0a 00.
std::vector<std::uint8_t> parameter(std::uint64_t id, const std::vector<std::uint8_t>& value) {
  std::vector<std::uint8_t> out;
  kuvo_common::put_varint(out, id);
  kuvo_common::put_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// The value is itself a varint inside the length-prefixed value, so integer(0x04, 10) gives 04 01
// 0a.
std::vector<std::uint8_t> integer(std::uint64_t id, std::uint64_t value) {
  std::vector<std::uint8_t> v;
  kuvo_common::put_varint(v, value);
  return parameter(id, v);
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Runs each list through both decoders. Ours must report the row's exact error or succeed;
// ngtcp2's must agree, except in rows that fail with ngtcp2_decoder_checks false, where its result
// is ignored.
TEST(QuicTransportParameters, ServerListsOutsideTheLimits) {
  // ngtcp2 insists on the server's connection ids; ours only on what it reads.
  const auto ids =
      concat({parameter(0x00, from_hex("8394c8f03e515708")), parameter(0x0f, from_hex("f067a550"))});
  struct Row {
    const char* name;
    std::vector<std::uint8_t> list;
    std::optional<TransportParameterError> error;
    bool ngtcp2_decoder_checks = true;  // it leaves some limits to its connection
  };
  using E = TransportParameterError;
  auto preferred = [](std::uint8_t id_length) {
    // The 24 zero bytes cover both addresses and ports, 4 + 2 + 16 + 2. With the length byte and
    // the 16-byte token, an empty id makes a 41-byte value and an 8-byte id makes 49.
    std::vector<std::uint8_t> v(24, 0);
    v.push_back(id_length);
    v.insert(v.end(), id_length, 0xab);
    v.insert(v.end(), 16, 0x01);
    return parameter(0x0d, v);
  };
  // Several limits are tried on both sides of the edge, such as 1199 and 1200. In the cut value,
  // 05 04 ff ff declares four bytes but holds two; in the cut identifier, the top bits of 40
  // announce a two-byte varint and the second byte is absent.
  const Row rows[] = {
      {"max_udp_payload_size 1199", integer(0x03, 1199), E::IllegalValue, false},
      {"max_udp_payload_size 1200", integer(0x03, 1200), std::nullopt},
      {"ack_delay_exponent 21", integer(0x0a, 21), E::IllegalValue},
      {"ack_delay_exponent 20", integer(0x0a, 20), std::nullopt},
      {"max_ack_delay 2^14", integer(0x0b, 1 << 14), E::IllegalValue},
      {"max_ack_delay 2^14 - 1", integer(0x0b, (1 << 14) - 1), std::nullopt},
      {"active_connection_id_limit 1", integer(0x0e, 1), E::IllegalValue, false},
      {"initial_max_streams_bidi 2^60 + 1", integer(0x08, (std::uint64_t{1} << 60) + 1), E::IllegalValue},
      {"initial_max_streams_uni 2^60 + 1", integer(0x09, (std::uint64_t{1} << 60) + 1), E::IllegalValue},
      {"a duplicate", concat({integer(0x04, 10), integer(0x04, 10)}), E::Malformed, false},
      {"a cut value", concat({integer(0x04, 10), from_hex("0504ffff")}), E::Malformed},
      {"a cut identifier", from_hex("40"), E::Malformed},
      {"stateless_reset_token of 15 bytes", parameter(0x02, std::vector<std::uint8_t>(15, 1)), E::Malformed},
      {"an integer followed by a stray byte", parameter(0x04, from_hex("0a00")), E::Malformed},
      {"disable_active_migration with a value", parameter(0x0c, from_hex("01")), E::Malformed},
      {"a connection id of 21 bytes", parameter(0x10, std::vector<std::uint8_t>(21, 1)), E::Malformed},
      {"preferred_address with an empty connection id", preferred(0), E::IllegalValue},
      {"preferred_address cut short", parameter(0x0d, std::vector<std::uint8_t>(30, 0)), E::Malformed},
      {"preferred_address with an 8-byte id", preferred(8), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ours = decode_server_transport_parameters(row.list);
    // The connection ids go only into ngtcp2's copy, because its decoder would otherwise fail for
    // their absence and hide the limit under test.
    const auto list = concat({ids, row.list});
    ngtcp2_transport_params theirs;
    const int rv = ngtcp2_decode_transport_params(&theirs, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                                  list.data(), list.size());
    if (row.error) {
      // error() may be read only when there is no value, so this check has to be fatal.
      ASSERT_FALSE(ours);
      EXPECT_EQ(error_name(ours.error()), error_name(*row.error));
      if (row.ngtcp2_decoder_checks) {
        EXPECT_NE(rv, 0);
      }
    } else {
      EXPECT_TRUE(ours);
      EXPECT_EQ(rv, 0);
    }
  }
}

TEST(QuicTransportParameters, UnknownIdentifiersSkippedAndDefaults) {
  // An empty list is valid: the decoder's loop never runs and the untouched defaults come back.
  auto empty = decode_server_transport_parameters({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TransportParameters{});
  // The equality above would hold for any defaults, since both sides start from the same struct.
  // These literals pin the actual numbers.
  EXPECT_EQ(empty->max_udp_payload_size, 65527u);
  EXPECT_EQ(empty->ack_delay_exponent, 3u);
  EXPECT_EQ(empty->max_ack_delay_ms, 25u);
  EXPECT_EQ(empty->active_connection_id_limit, 2u);

  std::vector<std::uint8_t> known;
  encode_transport_parameters(full_server_parameters(), known);
  // Unknown parameters stand before and after the known ones, so a wrong skip would misalign what
  // follows. The first identifier is 244; 0x11 lies just past the contiguous known range that ends
  // at 0x10; 0x3fff is the largest two-byte varint and carries an empty value.
  const auto with_unknown = concat({parameter(31 * 7 + 27, from_hex("deadbeef")), known,
                                    parameter(0x11, from_hex("0000000100000001")), parameter(0x3fff, {})});
  auto decoded = decode_server_transport_parameters(with_unknown);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, full_server_parameters());
}

}  // namespace
}  // namespace kuvo_quic
