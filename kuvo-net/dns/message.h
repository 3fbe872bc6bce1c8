#pragma once
// The DNS wire format (RFC 1035) as the engine reads and writes it: names with
// compression pointers, the first question of a query, upstream queries, replies that
// carry only a response code, answers that carry addresses, and a summary of the
// addresses in an upstream answer. Stateless; every failure is a Protocol error with
// one of the texts of texts.h.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo-common/big_endian.h"
#include "kuvo-common/engine_error.h"
#include "kuvo-common/ip_addr.h"

namespace kuvo_net::dns {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kHeaderLen = 12;
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;
inline constexpr std::uint8_t kRcodeRefused = 5;

// Pointers followed before a name counts as a compression loop.
inline constexpr int kMaxNameJumps = 16;
// Longest decoded name text, in bytes.
inline constexpr std::size_t kMaxNameText = 255;
// Longest label the encoder writes; longer pieces are cut.
inline constexpr std::size_t kMaxLabel = 63;

// The parsed first question of a query.
struct DnsQuestion {
  std::string name;  // decoded, ASCII lower-cased; empty for the root
  std::uint16_t id = 0;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  friend bool operator==(const DnsQuestion&, const DnsQuestion&) = default;
};

// What an upstream answer says about addresses.
struct DnsAnswer {
  std::vector<kuvo_common::IpAddr> addresses;  // in record order
  std::uint32_t ttl = 0;                       // smallest TTL of those records, 0 without any
};

struct DecodedName {
  std::string name;
  // After the terminating zero byte, or just after the first pointer followed.
  std::size_t next = 0;
};

// Decodes the name at `offset`. Labels of any length up to 0xBF are taken as written;
// ASCII letters are lowered, bytes from 0x80 up become the character of that number.
kuvo_common::EngineResult<DecodedName> decode_dns_name(ByteView message, std::size_t offset);

// The first question of a query; the other header fields and everything after the
// question are not looked at.
kuvo_common::EngineResult<DnsQuestion> parse_dns_question(ByteView query);

// Appends the name's non-empty dot-separated pieces as labels (each cut to 63 bytes)
// and the terminating zero byte. No compression.
void encode_dns_name(std::string_view name, Bytes& out);

// A recursive query for one name and type (the engine asks only for A and AAAA).
Bytes build_dns_query(std::uint16_t id, std::string_view name, std::uint8_t qtype);

// A reply with the question echoed, the response code given and no records.
Bytes build_dns_reply(const DnsQuestion& question, std::uint8_t rcode);

// A NOERROR answer with one A or AAAA record per address (by the address's family).
Bytes build_address_answer(const DnsQuestion& question, std::span<const kuvo_common::IpAddr> addresses,
                           std::uint32_t ttl);

// The A and AAAA addresses of the answer section and their smallest TTL. A record cut
// short ends the walk without an error.
kuvo_common::EngineResult<DnsAnswer> parse_dns_answer(ByteView answer);

// Header fields of a message of at least kHeaderLen bytes.
inline std::uint16_t message_id(ByteView message) { return kuvo_common::load_u16(message.data()); }
inline bool is_truncated(ByteView message) { return (message[2] & 0x02) != 0; }
inline std::uint8_t response_code(ByteView message) { return message[3] & 0x0F; }

}  // namespace kuvo_net::dns
