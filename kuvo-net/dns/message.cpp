/*
 * Reads DNS messages with a bounds check ahead of the reads and builds them by appending
 * big-endian fields to a byte vector. Both parsers rest on decode_dns_name, which hands back the
 * text of a name and the offset where the fixed fields after it begin. The builders write the
 * header and then the question, so the question's name starts at offset 12, and the address
 * records depend on that.
 */
#include "kuvo-net/dns/message.h"

#include <limits>

#include "kuvo-net/dns/texts.h"

namespace kuvo_net::dns {

using kuvo_common::append_u16;
using kuvo_common::append_u32;
using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IpAddr;
using kuvo_common::load_u16;
using kuvo_common::load_u32;

namespace {

std::unexpected<EngineError> fail(const char* text) { return std::unexpected(EngineError::protocol(text)); }

// Header with QDCOUNT 1 and the given answer count; NSCOUNT and ARCOUNT 0.
void put_header(Bytes& out, std::uint16_t id, std::uint16_t flags, std::uint16_t ancount) {
  append_u16(out, id);
  append_u16(out, flags);
  append_u16(out, 1);
  append_u16(out, ancount);
  append_u16(out, 0);
  append_u16(out, 0);
}

// A question from parse_dns_question has a lower-cased name, so the echoed name can differ in
// letter case from the one in the query.
void put_question(Bytes& out, const DnsQuestion& q) {
  encode_dns_name(q.name, out);
  append_u16(out, q.qtype);
  append_u16(out, q.qclass);
}

}  // namespace

EngineResult<DecodedName> decode_dns_name(ByteView message, std::size_t offset) {
  DecodedName out;
  std::size_t pos = offset;
  int jumps = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= message.size()) return fail(text::kNameTruncated);
    const std::uint8_t len = message[pos];
    // The low 14 bits of a pointer count from the start of the message: C0 0C leads to offset 12.
    if (len >= 0xC0) {
      if (pos + 1 >= message.size()) return fail(text::kPointerTruncated);
      // A pointer may lead forwards or backwards, so this count is what ends a cycle: sixteen
      // pointers are followed and the seventeenth fails.
      if (jumps == kMaxNameJumps) return fail(text::kCompressionLoop);
      const std::size_t target = std::size_t{len & 0x3Fu} << 8 | message[pos + 1];
      if (target >= message.size()) return fail(text::kCompressionLoop);
      // Only the first pointer fixes where the caller reads on. What is read after a jump lies
      // elsewhere in the message and must not move that offset.
      if (!jumped) {
        out.next = pos + 2;
        jumped = true;
      }
      ++jumps;
      pos = target;
      continue;
    }
    if (len == 0) {
      if (!jumped) out.next = pos + 1;
      return out;
    }
    // A label may end exactly at the end of the message; the next turn then finds no length byte
    // and fails as truncated.
    if (pos + 1 + len > message.size()) return fail(text::kLabelPastEnd);
    if (!out.name.empty()) out.name.push_back('.');
    if (out.name.size() + len > kMaxNameText) return fail(text::kNameTooLong);
    for (std::size_t i = pos + 1; i <= pos + len; ++i) {
      const std::uint8_t b = message[i];
      if (b >= 'A' && b <= 'Z') {
        out.name.push_back(static_cast<char>(b + ('a' - 'A')));
      } else if (b < 0x80) {
        out.name.push_back(static_cast<char>(b));
      } else {
        // The character with the byte's number, in UTF-8.
        out.name.push_back(static_cast<char>(0xC0 | (b >> 6)));
        // For example, byte 0xE9 becomes C3 A9.
        out.name.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      }
    }
    pos += 1 + len;
  }
}

EngineResult<DnsQuestion> parse_dns_question(ByteView query) {
  if (query.size() < kHeaderLen) return fail(text::kMessageTooShort);
  if (load_u16(query, 4) == 0) return fail(text::kNoQuestion);
  auto name = decode_dns_name(query, kHeaderLen);
  if (!name) return std::unexpected(std::move(name.error()));
  // The decoder never returns an offset past the end, so this subtraction cannot wrap. The 4 bytes
  // are the type and the class.
  if (query.size() - name->next < 4) return fail(text::kQuestionTruncated);
  DnsQuestion q;
  q.name = std::move(name->name);
  q.id = load_u16(query, 0);
  q.qtype = load_u16(query, name->next);
  q.qclass = load_u16(query, name->next + 2);
  return q;
}

void encode_dns_name(std::string_view name, Bytes& out) {
  std::size_t start = 0;
  // The last piece ends at name.size(), which puts start one past it and stops the loop. Empty
  // pieces must write nothing, as a zero length byte would end the name early: "a..b." gives 1 a 1
  // b 0, and an empty name just 0.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view piece = name.substr(start, dot - start);
    if (!piece.empty()) {
      if (piece.size() > kMaxLabel) piece = piece.substr(0, kMaxLabel);
      out.push_back(static_cast<std::uint8_t>(piece.size()));
      out.insert(out.end(), piece.begin(), piece.end());
    }
    start = dot + 1;
  }
  out.push_back(0);
}

Bytes build_dns_query(std::uint16_t id, std::string_view name, std::uint8_t qtype) {
  Bytes out;
  out.reserve(name.size() + 32);
  put_header(out, id, 0x0100, 0);  // recursion desired
  encode_dns_name(name, out);
  append_u16(out, qtype);
  append_u16(out, kClassIn);
  return out;
}

// Only the low four bits of rcode are used, so a larger value cannot spill into the flag bits
// above: code 3 gives the flags 0x8183.
Bytes build_dns_reply(const DnsQuestion& question, std::uint8_t rcode) {
  Bytes out;
  out.reserve(32);
  // Response with recursion desired; recursion available and the code.
  put_header(out, question.id, static_cast<std::uint16_t>(0x8100 | 0x80 | (rcode & 0x0F)), 0);
  put_question(out, question);
  return out;
}

Bytes build_address_answer(const DnsQuestion& question, std::span<const IpAddr> addresses,
                           std::uint32_t ttl) {
  Bytes out;
  out.reserve(16 * addresses.size() + 64);
  put_header(out, question.id, 0x8180, static_cast<std::uint16_t>(addresses.size()));
  put_question(out, question);
  for (const IpAddr& a : addresses) {
    append_u16(out, 0xC00C);  // the name of the question at offset 12
    append_u16(out, a.is_v4() ? kTypeA : kTypeAaaa);
    append_u16(out, question.qclass);
    append_u32(out, ttl);
    append_u16(out, static_cast<std::uint16_t>(a.size()));
    out.insert(out.end(), a.data(), a.data() + a.size());
  }
  return out;
}

EngineResult<DnsAnswer> parse_dns_answer(ByteView answer) {
  if (answer.size() < kHeaderLen) return fail(text::kAnswerTooShort);
  const std::uint16_t qdcount = load_u16(answer, 4);
  const std::uint16_t ancount = load_u16(answer, 6);
  std::size_t pos = kHeaderLen;
  // Questions are decoded only to find where the records start. The added 4 can put pos past the
  // end, which the next decode_dns_name call rejects before reading.
  for (std::uint16_t i = 0; i < qdcount; ++i) {
    auto name = decode_dns_name(answer, pos);
    if (!name) return std::unexpected(std::move(name.error()));
    pos = name->next + 4;
  }
  DnsAnswer out;
  std::uint32_t min_ttl = std::numeric_limits<std::uint32_t>::max();
  for (std::uint16_t i = 0; i < ancount; ++i) {
    auto name = decode_dns_name(answer, pos);
    if (!name) return std::unexpected(std::move(name.error()));
    pos = name->next;
    // Ten fixed bytes follow the name: type, class, TTL and data length. Stopping here keeps the
    // addresses found so far, while a malformed name fails the whole answer.
    if (answer.size() - pos < 10) break;
    const std::uint16_t type = load_u16(answer, pos);
    const std::uint32_t ttl = load_u32(answer, pos + 4);
    const std::uint16_t rdlength = load_u16(answer, pos + 8);
    pos += 10;
    if (answer.size() - pos < rdlength) break;
    // Records of other types, such as a CNAME ahead of the addresses, and address records with an
    // odd data length are stepped over. The owner name is not compared with the question.
    if (type == kTypeA && rdlength == 4) {
      out.addresses.push_back(IpAddr::v4(answer[pos], answer[pos + 1], answer[pos + 2], answer[pos + 3]));
      min_ttl = std::min(min_ttl, ttl);
    } else if (type == kTypeAaaa && rdlength == 16) {
      IpAddr::V6Bytes bytes;
      std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(pos), 16, bytes.begin());
      out.addresses.push_back(IpAddr::v6(bytes));
      min_ttl = std::min(min_ttl, ttl);
    }
    pos += rdlength;
  }
  out.ttl = min_ttl == std::numeric_limits<std::uint32_t>::max() ? 0 : min_ttl;
  return out;
}

}  // namespace kuvo_net::dns
