/*
 * Recognizes the protocol from the first bytes of a flow and, for TLS and HTTP, extracts the host
 * name asked for. TCP chunks go to the TLS parser if their first two bytes fit and to the HTTP
 * parser otherwise; UDP datagrams are tested for QUIC and then DNS. Lengths found in a ClientHello
 * are followed through BoundedReader, so a false length ends the search instead of leading outside
 * the chunk. No state is kept between calls, so a name split over two chunks is not put together.
 */
#include "kuvo-net/router/sniff.h"

#include <algorithm>
#include <array>

#include "kuvo-common/big_endian.h"
#include "kuvo-common/unicode.h"

namespace kuvo_net {

namespace {

constexpr std::uint8_t kTlsHandshake = 22;
constexpr std::uint8_t kTlsMajorVersion = 3;
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint16_t kServerNameExtension = 0;
// Record header (5) and handshake header (4): the ClientHello body starts here.
constexpr std::size_t kHelloBody = 9;
// Version (2) and random (32) come first; the session-id length follows them.
constexpr std::size_t kSessionIdLength = kHelloBody + 2 + 32;
// Inside the server-name extension: type (2), length (2), list length (2), name type
// (1); the name's own length comes next.
constexpr std::size_t kServerNameLength = 7;

constexpr std::array<std::string_view, 8> kHttpMethods{"GET ",   "PUT ",    "POST ",    "HEAD ",
                                                       "PATCH ", "DELETE ", "OPTIONS ", "CONNECT "};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The view borrows the caller's bytes; a name that outlives the chunk has to be copied, as
// ascii_lower does.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads inside [0, bound) only; every read that would cross it fails.
class BoundedReader {
 public:
  // `bound` must not exceed bytes.size(), because the reads are checked against the bound alone.
  BoundedReader(std::span<const std::uint8_t> bytes, std::size_t bound) : bytes_(bytes), bound_(bound) {}

  // Returns size_t rather than a byte, so callers can add lengths to offsets without narrowing.
  std::optional<std::size_t> u8(std::size_t at) const {
    if (at >= bound_) return std::nullopt;
    return bytes_[at];
  }
  std::optional<std::size_t> u16(std::size_t at) const {
    // Comparing `at` first keeps the unsigned subtraction from wrapping. With bound 100, offset 98
    // is readable and 99 is not.
    if (at > bound_ || bound_ - at < 2) return std::nullopt;
    return kuvo_common::load_u16(bytes_, at);
  }
  std::optional<std::string_view> text(std::size_t at, std::size_t length) const {
    // A zero length at exactly the bound succeeds with an empty view, so the caller has to test
    // for emptiness itself.
    if (at > bound_ || bound_ - at < length) return std::nullopt;
    return as_text(bytes_.subspan(at, length));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t bound_;
};

// Needs at least kHelloBody bytes, since the length bytes are read without a check; sniff_tls
// ensures this.
std::optional<std::string> client_hello_server_name(std::span<const std::uint8_t> chunk) {
  // The handshake length is 24 bits, big-endian: bytes 00 02 00 give 512, so the body ends at
  // offset 521 or at the end of the chunk, whichever is first.
  const std::size_t declared =
      static_cast<std::size_t>(chunk[6]) << 16 | static_cast<std::size_t>(chunk[7]) << 8 | chunk[8];
  const std::size_t bound = std::min(chunk.size(), kHelloBody + declared);
  const BoundedReader in(chunk, bound);

  std::size_t at = kSessionIdLength;
  const auto session_id = in.u8(at);
  if (!session_id) return std::nullopt;
  // Each step skips a length field and what it counts. The session-id length sits at offset 43; a
  // 32-byte id puts the cipher-suite length at 43 + 1 + 32 = 76.
  at += 1 + *session_id;
  const auto suites = in.u16(at);
  if (!suites) return std::nullopt;
  at += 2 + *suites;
  const auto compression = in.u8(at);
  if (!compression) return std::nullopt;
  at += 1 + *compression;
  const auto extensions = in.u16(at);
  if (!extensions) return std::nullopt;
  at += 2;
  // Clamped to the bytes present, so a list cut off by the end of the chunk is still searched as
  // far as it goes.
  const std::size_t end = std::min(bound, at + *extensions);

  // `end >= 4` guards the unsigned subtraction; the loop needs room for a type and a length.
  while (end >= 4 && at <= end - 4) {
    const auto type = in.u16(at);
    const auto length = in.u16(at + 2);
    if (!type || !length) return std::nullopt;
    if (*type != kServerNameExtension) {
      // Moves on by at least 4, so even zero-length extensions cannot stall the loop.
      at += 4 + *length;
      continue;
    }
    // The first server-name extension decides; its list length and name type are
    // taken on trust.
    const auto name_length = in.u16(at + kServerNameLength);
    if (!name_length) return std::nullopt;
    const auto name = in.text(at + kServerNameLength + 2, *name_length);
    // A name such as "localhost" is refused for want of a dot; sniff_tls then still reports the
    // protocol.
    if (!name || name->empty() || name->find('.') == std::string_view::npos ||
        !kuvo_common::is_valid_utf8(*name)) {
      return std::nullopt;
    }
    return ascii_lower(*name);
  }
  return std::nullopt;
}

// The Host value without a numeric port: "example.com:8080" → "example.com",
// "[::1]:443" → "[::1]"; "a:b" stays whole.
std::string_view strip_port(std::string_view value) {
  // The last colon is used because a bracketed IPv6 host has several: "[::1]" leaves the tail
  // "1]", which is not numeric, and stays whole.
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return value;
  const std::string_view tail = value.substr(colon + 1);
  // An empty tail counts as digits, so "example.com:" loses its colon.
  const bool digits = std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? value.substr(0, colon) : value;
}

}  // namespace

TcpSniff sniff_tls(std::span<const std::uint8_t> chunk) {
  if (chunk.size() <= 2 || chunk[0] != kTlsHandshake || chunk[1] != kTlsMajorVersion) return {};
  TcpSniff out{kProtocolTls, std::nullopt};
  // A short chunk or another handshake message still counts as TLS, only without a name.
  if (chunk.size() < kHelloBody || chunk[5] != kClientHello) return out;
  out.name = client_hello_server_name(chunk);
  return out;
}

TcpSniff sniff_http(std::span<const std::uint8_t> chunk) {
  const std::string_view whole = as_text(chunk);
  // The methods carry their trailing space and are compared with case, so "GETX" and "get " are
  // not requests.
  const bool request = std::any_of(kHttpMethods.begin(), kHttpMethods.end(),
                                   [&](std::string_view method) { return whole.starts_with(method); });
  if (!request) return {};
  const std::string_view head = whole.substr(0, kHttpSniffLimit);
  // Covers everything inside the limit, body bytes included.
  if (!kuvo_common::is_valid_utf8(head)) return {};

  // The first line end closes the request line, which is never read as a header.
  std::size_t line_end = head.find("\r\n");
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    // Advanced before any `continue`, so each round moves forward; a last line without CRLF runs
    // to the end of `head`.
    line_end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    // The blank line ends the headers, so a "Host:" in the body is not taken.
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !ascii_iequals(line.substr(0, colon), "host")) continue;
    const std::string_view host = strip_port(kuvo_common::trim_unicode_space(line.substr(colon + 1)));
    // The first Host header decides; if it is empty, not even the protocol is reported.
    if (host.empty()) return {};
    return {kProtocolHttp, ascii_lower(host)};
  }
  return {};
}

TcpSniff sniff_tcp_payload(std::span<const std::uint8_t> chunk) {
  if (chunk.size() > 2 && chunk[0] == kTlsHandshake && chunk[1] == kTlsMajorVersion) return sniff_tls(chunk);
  return sniff_http(chunk);
}

bool looks_like_quic_initial(std::span<const std::uint8_t> datagram) {
  // Long header with the fixed bit set; then the version.
  if (datagram.size() < kQuicInitialMinSize || datagram[0] < 0xC0) return false;
  // Bytes 1 to 4, big-endian; the size test above makes them readable.
  const std::uint32_t version = kuvo_common::load_u32(datagram, 1);
  switch (version) {
    case 0x00000001:  // version 1
    case 0x6B3343CF:  // version 2
    case 0x51303530:  // Q050
    case 0x54303531:  // T051
      return true;
    default:  // the drafts 29 to 34
      return version >= 0xFF00001D && version <= 0xFF000022;
  }
}

// Byte 2 at most 7 leaves only the AA, TC and RD bits free: 0x01 passes, while a response with
// 0x81 fails.
bool looks_like_dns_query(std::span<const std::uint8_t> datagram) {
  // A header of 12 bytes; QR and the opcode clear; QDCOUNT 1.
  return datagram.size() >= 12 && datagram[2] <= 7 && datagram[4] == 0 && datagram[5] == 1;
}

std::optional<std::string_view> sniff_udp_datagram(std::span<const std::uint8_t> datagram) {
  // No datagram passes both tests: the accepted QUIC versions all end in a nonzero byte at offset
  // 4, where the DNS test needs zero.
  if (looks_like_quic_initial(datagram)) return kProtocolQuic;
  if (looks_like_dns_query(datagram)) return kProtocolDns;
  return std::nullopt;
}

}  // namespace kuvo_net
