#pragma once
// Sniffing of a flow's first bytes: the protocol and, for TCP, the host name the
// application asked for. Pure functions over one chunk or datagram, read in place; only
// a found name is copied.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kuvo_net {

inline constexpr std::string_view kProtocolTls = "tls";
inline constexpr std::string_view kProtocolHttp = "http";
inline constexpr std::string_view kProtocolQuic = "quic";
inline constexpr std::string_view kProtocolDns = "dns";

// An HTTP request is looked at in its first bytes only.
inline constexpr std::size_t kHttpSniffLimit = 1536;
// A QUIC client pads its first Initial to at least this size.
inline constexpr std::size_t kQuicInitialMinSize = 1200;

struct TcpSniff {
  std::optional<std::string_view> protocol;  // one of the kProtocol* texts
  std::optional<std::string> name;           // lower-cased (ASCII letters)

  friend bool operator==(const TcpSniff&, const TcpSniff&) = default;
};

// The server name of a TLS ClientHello: protocol "tls" for any handshake record, a name
// only when the whole server-name extension lies inside the chunk and the name is valid
// UTF-8 with a dot in it.
TcpSniff sniff_tls(std::span<const std::uint8_t> chunk);
// The Host header of an HTTP/1 request in its first kHttpSniffLimit bytes, without a
// numeric port.
TcpSniff sniff_http(std::span<const std::uint8_t> chunk);
// The first chunk of a TCP flow: TLS, else HTTP, else nothing.
TcpSniff sniff_tcp_payload(std::span<const std::uint8_t> chunk);

// A QUIC long-header packet of a known version, at least kQuicInitialMinSize bytes.
bool looks_like_quic_initial(std::span<const std::uint8_t> datagram);
// A standard DNS query with exactly one question.
bool looks_like_dns_query(std::span<const std::uint8_t> datagram);
// The protocol of a UDP flow's first datagram: "quic", else "dns", else nothing.
std::optional<std::string_view> sniff_udp_datagram(std::span<const std::uint8_t> datagram);

}  // namespace kuvo_net
