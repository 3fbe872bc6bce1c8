/*
 * Checks how the first bytes of a connection reveal its protocol and host name. sniff_tcp_payload
 * recognises TLS and HTTP and returns both parts as optionals, while sniff_udp_datagram gives only
 * a protocol, QUIC or DNS. TLS can be reported without a name, but the HTTP cases yield both parts
 * or neither. The helpers build well-formed messages from the inside out, and the tests then cut
 * them or overwrite bytes at fixed offsets, so a change in the layout shifts those offsets.
 */
#include "kuvo-net/router/sniff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kuvo_net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the high byte first, as TLS lengths require; a value above 65535 would lose its upper
// bits.
void put16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct HelloExtension {
  std::uint16_t type;
  Bytes data;
};

// The list length counts the type byte, the two length bytes and the name. For example.com, with
// 11 bytes, it is 14, and the extension data is 16 bytes long.
HelloExtension server_name(std::string_view name) {
  Bytes data;
  put16(data, name.size() + 3);  // the list
  data.push_back(0);             // host_name
  put16(data, name.size());
  data.insert(data.end(), name.begin(), name.end());
  return {0, data};
}

// A TLS record holding one ClientHello with the given extensions, in order.
Bytes client_hello(const std::vector<HelloExtension>& extensions) {
  Bytes body{0x03, 0x03};
  body.insert(body.end(), 32, 0xAB);  // random
  body.push_back(32);
  body.insert(body.end(), 32, 0xCD);  // session id
  put16(body, 4);
  body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
  body.insert(body.end(), {1, 0});  // compression: null
  // Extensions are gathered apart from the body because their total length has to be written
  // before them.
  Bytes ext;
  for (const auto& e : extensions) {
    put16(ext, e.type);
    put16(ext, e.data.size());
    ext.insert(ext.end(), e.data.begin(), e.data.end());
  }
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());

  // The handshake header is the type, 1 for ClientHello, and a three-byte length that is known
  // only now that the body is complete.
  Bytes hs{1, 0, 0, 0};
  hs[1] = static_cast<std::uint8_t>(body.size() >> 16);
  hs[2] = static_cast<std::uint8_t>(body.size() >> 8);
  hs[3] = static_cast<std::uint8_t>(body.size());
  hs.insert(hs.end(), body.begin(), body.end());
  // 22 marks a handshake record. Its length includes the four bytes of the handshake header.
  Bytes record{22, 3, 1};
  put16(record, hs.size());
  record.insert(record.end(), hs.begin(), hs.end());
  return record;
}

// The data is a list length of 3, a string length of 2 and "h2". With its four-byte header the
// extension takes 9 bytes, a size that the shortened list in a later test depends on.
const HelloExtension kAlpn{16, {0, 3, 2, 'h', '2'}};

TEST(SniffTls, ClientHelloCases) {
  struct Case {
    const char* what;
    Bytes chunk;
    std::optional<std::string> name;
  };
  Bytes not_hello = client_hello({server_name("example.com")});
  // Byte 5 is the handshake type, directly after the five-byte record header.
  not_hello[5] = 2;  // ServerHello
  const std::vector<Case> cases = {
      {"name after another extension", client_hello({kAlpn, server_name("example.com")}), "example.com"},
      {"upper case is lowered", client_hello({server_name("WWW.Example.COM")}), "www.example.com"},
      {"non-ASCII letters stay", client_hello({server_name("ПРИМЕР.рф")}), "ПРИМЕР.рф"},
      {"no dot", client_hello({server_name("localhost")}), std::nullopt},
      {"empty name", client_hello({server_name("")}), std::nullopt},
      {"invalid UTF-8", client_hello({server_name("a\xff.com")}), std::nullopt},
      {"no server name", client_hello({kAlpn}), std::nullopt},
      {"no extensions", client_hello({}), std::nullopt},
      {"not a ClientHello", not_hello, std::nullopt},
      {"three bytes", {22, 3, 1}, std::nullopt},
      {"eight bytes", {22, 3, 1, 0, 200, 1, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TcpSniff sniff = sniff_tcp_payload(c.chunk);
    // The chunks all begin with 22, 3, 1, and that settles the protocol even where no name can be
    // read.
    EXPECT_EQ(sniff.protocol, kProtocolTls);
    EXPECT_EQ(sniff.name, c.name);
  }
}

TEST(SniffTls, NameOnlyOnceTheWholeNameIsInTheChunk) {
  const std::string name = "video.example.org";
  const Bytes hello = client_hello({kAlpn, server_name(name)});
  // The name is the last thing in the record.
  const std::size_t name_end = hello.size();
  for (std::size_t cut = 0; cut <= hello.size(); ++cut) {
    SCOPED_TRACE(cut);
    const TcpSniff sniff = sniff_tcp_payload(std::span(hello).first(cut));
    // Three bytes are enough for the protocol, whereas a hello that lacks just its last byte must
    // give no name instead of a shortened one.
    EXPECT_EQ(sniff.protocol, cut > 2 ? std::optional(kProtocolTls) : std::nullopt);
    EXPECT_EQ(sniff.name, cut >= name_end ? std::optional(name) : std::nullopt);
  }
}

TEST(SniffTls, DeclaredHandshakeLengthBoundsTheSearch) {
  // A handshake length that ends before the name: the bytes after it are not the
  // ClientHello's, however many the chunk holds.
  Bytes hello = client_hello({server_name("example.com")});
  // Takes off the 9 header bytes, 5 for the record and 4 for the handshake, and one more, so the
  // declared body stops one byte short of the name's end.
  const std::size_t short_length = hello.size() - 9 - 1;
  hello[6] = static_cast<std::uint8_t>(short_length >> 16);
  hello[7] = static_cast<std::uint8_t>(short_length >> 8);
  hello[8] = static_cast<std::uint8_t>(short_length);
  EXPECT_EQ(sniff_tls(hello), (TcpSniff{kProtocolTls, std::nullopt}));

  // An extension list length that stops before the server-name header.
  Bytes cut_list = client_hello({kAlpn, server_name("example.com")});
  // Adds up the headers, version, random, session id with its length byte, cipher suites with
  // their length, and compression: 84 is where the extension list length starts.
  const std::size_t list_at = 9 + 2 + 32 + 1 + 32 + 2 + 4 + 2;
  cut_list[list_at] = 0;
  cut_list[list_at + 1] = 9;  // the ALPN extension only
  EXPECT_EQ(sniff_tls(cut_list).name, std::nullopt);
}

TEST(SniffHttp, HostHeaderCases) {
  struct Case {
    const char* what;
    std::string request;
    TcpSniff expected;
  };
  const TcpSniff none{};
  auto http = [](std::string name) { return TcpSniff{kProtocolHttp, std::move(name)}; };
  // A port is cut off when only digits, or nothing, follow the last colon: "example.com:" loses
  // its colon and "a.example:b" stays whole. In "[::1]" the text after the last colon is "1]", so
  // the brackets and address remain.
  const std::vector<Case> cases = {
      {"name and port", "GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", http("example.com")},
      {"bare name, header case", "POST /x HTTP/1.1\r\nUser-Agent: t\r\nHOST:\texample.com \r\n\r\n",
       http("example.com")},
      {"bracketed IPv6 with port", "GET / HTTP/1.1\r\nHost: [2001:DB8::1]:80\r\n\r\n", http("[2001:db8::1]")},
      {"bracketed IPv6 without port", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", http("[::1]")},
      {"non-digit after the last colon", "GET / HTTP/1.1\r\nHost: a.example:b\r\n\r\n", http("a.example:b")},
      {"empty port", "GET / HTTP/1.1\r\nHost: example.com:\r\n\r\n", http("example.com")},
      {"first Host line decides", "GET / HTTP/1.1\r\nHost: one.example\r\nHost: two.example\r\n\r\n",
       http("one.example")},
      {"line without a colon skipped", "GET / HTTP/1.1\r\nbogus\r\nHost: b.example\r\n", http("b.example")},
      {"cut in the Host line", "CONNECT a.example:443 HTTP/1.1\r\nHost: a.exa", http("a.exa")},
      {"empty value", "GET / HTTP/1.1\r\nhost:   \r\n\r\n", none},
      {"port only", "GET / HTTP/1.1\r\nHost: :443\r\n\r\n", none},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : a.example\r\n\r\n", none},
      {"Host after the head", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: a.example\r\n", none},
      {"Host in the request line only", "GET http://a.example/ HTTP/1.1\r\n\r\n", none},
      {"lower-case method", "get / HTTP/1.1\r\nHost: a.example\r\n\r\n", none},
      {"method without blank", "GET/ HTTP/1.1\r\nHost: a.example\r\n\r\n", none},
      {"unknown method", "TRACE / HTTP/1.1\r\nHost: a.example\r\n\r\n", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sniff_tcp_payload(bytes_of(c.request)), c.expected);
  }
}

TEST(SniffHttp, OnlyTheFirst1536BytesCount) {
  const std::string line = "GET / HTTP/1.1\r\n";
  const std::string host = "Host: a.example\r\n\r\n";
  auto with_filler = [&](std::size_t filler_value) {
    return line + "X-Fill: " + std::string(filler_value, 'f') + "\r\n" + host;
  };
  // The Host line's value ends exactly at the limit, then one byte past it.
  const std::size_t fits = kHttpSniffLimit - line.size() - 10 - (host.size() - 4);
  // The request line takes 16 bytes, the text around the filler 10 and the Host line up to its
  // value's end 15. That leaves 1495 for the filler, and the last letter is byte 1536.
  EXPECT_EQ(sniff_http(bytes_of(with_filler(fits))).name, "a.example");
  // One more filler byte pushes the last letter out, and the shortened name is still reported.
  EXPECT_EQ(sniff_http(bytes_of(with_filler(fits + 1))).name, "a.exampl");
  // Past the limit entirely.
  EXPECT_EQ(sniff_http(bytes_of(with_filler(kHttpSniffLimit))), TcpSniff{});

  // The limit falls inside a two-byte character: nothing is sniffed, although the Host
  // line comes first.
  std::string split = line + host.substr(0, host.size() - 2) + "X-Note: ";
  // Stops one byte before the limit, so the first byte of the character added next is inside and
  // the second outside.
  split += std::string(kHttpSniffLimit - split.size() - 1, 'n');
  split += "\xd0\xb6";
  ASSERT_EQ(split.size(), kHttpSniffLimit + 1);
  EXPECT_EQ(sniff_http(bytes_of(split)), TcpSniff{});
  // With the second byte gone and the first replaced by a letter, the text is exactly 1536 valid
  // bytes and the Host line counts again.
  split.pop_back();
  split.back() = 'n';
  EXPECT_EQ(sniff_http(bytes_of(split)).name, "a.example");
}

TEST(SniffTcp, ForeignPayloadGivesNothing) {
  // The shortest chunks end before TLS can be recognised, and the one starting 22, 2 differs in
  // its second byte.
  for (const Bytes& chunk :
       {Bytes{}, Bytes{22}, Bytes{22, 3}, Bytes{22, 2, 1, 0, 5}, bytes_of("SSH-2.0-x\r\n")}) {
    EXPECT_EQ(sniff_tcp_payload(chunk), TcpSniff{});
  }
}

TEST(SniffUdp, FirstDatagramCases) {
  // The version fills bytes 1 to 4, high byte first, and the rest stays zero. 0xC3 has both top
  // bits set, while the 0xBF used in one case lacks the second and is refused.
  auto quic = [](std::size_t size, std::uint32_t version, std::uint8_t first = 0xC3) {
    Bytes d(size, 0);
    d[0] = first;
    d[1] = static_cast<std::uint8_t>(version >> 24);
    d[2] = static_cast<std::uint8_t>(version >> 16);
    d[3] = static_cast<std::uint8_t>(version >> 8);
    d[4] = static_cast<std::uint8_t>(version);
    return d;
  };
  // Byte 2 carries the first flags of the DNS header, and bytes 4 and 5 the question count, here
  // 1.
  auto dns = [](std::size_t size, std::uint8_t third) {
    Bytes d(size, 0);
    d[2] = third;
    d[5] = 1;
    return d;
  };
  // A long header of 1199 bytes whose bytes 2 and 4-5 also read as a DNS header.
  Bytes quic_like_query = quic(1199, 0x00000000);
  quic_like_query[5] = 1;

  struct Case {
    const char* what;
    Bytes datagram;
    std::optional<std::string_view> protocol;
  };
  // Draft versions count from 0xFF00001D to 0xFF000022 inclusive. Version 1 at 1199 bytes is too
  // short for QUIC and no DNS query either, since its bytes 4 and 5 read as 256 questions.
  const std::vector<Case> cases = {
      {"v1", quic(1200, 0x00000001), kProtocolQuic},
      {"v2", quic(1350, 0x6B3343CF), kProtocolQuic},
      {"Q050", quic(1200, 0x51303530), kProtocolQuic},
      {"T051", quic(1200, 0x54303531), kProtocolQuic},
      {"first draft", quic(1200, 0xFF00001D), kProtocolQuic},
      {"last draft", quic(1200, 0xFF000022), kProtocolQuic},
      {"below the drafts", quic(1200, 0xFF00001C), std::nullopt},
      {"above the drafts", quic(1200, 0xFF000023), std::nullopt},
      {"short header", quic(1200, 0x00000001, 0xBF), std::nullopt},
      {"1199 bytes", quic(1199, 0x00000001), std::nullopt},
      {"1199 bytes shaped like a query", quic_like_query, kProtocolDns},
      {"query", dns(12, 0x01), kProtocolDns},
      {"opcode and RD at the limit", dns(40, 0x07), kProtocolDns},
      {"a response", dns(12, 0x08), std::nullopt},
      {"two questions",
       [&] {
         Bytes d = dns(12, 1);
         d[5] = 2;
         return d;
       }(),
       std::nullopt},
      {"11 bytes", dns(11, 0x01), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sniff_udp_datagram(c.datagram), c.protocol);
  }
}

}  // namespace
}  // namespace kuvo_net
