/*
 * Builds complete IP packets in a caller's buffer: UDP datagrams over IPv4 or IPv6, and ICMPv4
 * port-unreachable errors. The public builders empty the buffer, check address family and size,
 * resize it, then let the shared helpers fill in headers and checksums. The helpers check no
 * bounds, so the resize must come first.
 */
#include "kuvo-tun/packet_builder.h"

#include <cstring>

#include "kuvo-tun/tcpip/checksum.h"
#include "kuvo-tun/tcpip/ip_packet.h"

namespace kuvo_tun {

using kuvo_common::SocketAddr;
using tcpip::store_u16;

namespace {

constexpr std::uint8_t kProtoIcmp = 1;

void put_ipv4_header(std::uint8_t* p, std::uint16_t total, bool dont_fragment, std::uint8_t protocol,
                     const kuvo_common::IpAddr& src, const kuvo_common::IpAddr& dst) {
  p[0] = 0x45;
  p[1] = 0;
  store_u16(p + 2, total);
  store_u16(p + 4, 0);
  // 0x4000 is the don't-fragment bit, with a fragment offset of zero.
  store_u16(p + 6, dont_fragment ? 0x4000 : 0);
  p[8] = 64;
  p[9] = protocol;
  store_u16(p + 10, 0);
  std::memcpy(p + 12, src.data(), 4);
  std::memcpy(p + 16, dst.data(), 4);
  tcpip::Checksum sum;
  sum.add({p, 20});
  store_u16(p + 10, sum.finish());
}

// The UDP header and payload at `p`, checksum over the pseudo-header.
void put_udp(std::uint8_t* p, const SocketAddr& src, const SocketAddr& dst, const std::uint8_t* payload,
             std::size_t length) {
  // Cannot wrap: the callers' limits give at most 65527 + 8 = 65535.
  const auto udp_length = static_cast<std::uint16_t>(length + 8);
  store_u16(p, src.port);
  store_u16(p + 2, dst.port);
  store_u16(p + 4, udp_length);
  store_u16(p + 6, 0);
  if (length != 0) std::memcpy(p + 8, payload, length);
  tcpip::Checksum sum;
  tcpip::add_pseudo_header(sum, src.ip, dst.ip, tcpip::kProtocolUdp, udp_length);
  sum.add({p, std::size_t{udp_length}});
  const std::uint16_t value = sum.finish();
  // A zero UDP checksum means none was computed, so a computed zero is sent as 0xffff, its equal
  // in ones' complement.
  store_u16(p + 6, value == 0 ? 0xffff : value);
}

}  // namespace

bool build_udp_reply(std::vector<std::uint8_t>& out, const SocketAddr& src, const SocketAddr& dst,
                     const std::uint8_t* payload, std::size_t length) {
  out.clear();
  if (src.ip.is_v4() && dst.ip.is_v4()) {
    if (length > kMaxUdpPayloadV4) return false;
    out.resize(28 + length);
    put_ipv4_header(out.data(), static_cast<std::uint16_t>(28 + length), true, tcpip::kProtocolUdp, src.ip,
                    dst.ip);
    put_udp(out.data() + 20, src, dst, payload, length);
    return true;
  }
  if (src.ip.is_v6() && dst.ip.is_v6()) {
    if (length > kMaxUdpPayloadV6) return false;
    out.resize(48 + length);
    std::uint8_t* p = out.data();
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    // The IPv6 length field leaves out the 40-byte header: a 100-byte payload makes a 148-byte
    // packet with 108 here.
    store_u16(p + 4, static_cast<std::uint16_t>(length + 8));
    p[6] = tcpip::kProtocolUdp;
    p[7] = 64;
    std::memcpy(p + 8, src.ip.data(), 16);
    std::memcpy(p + 24, dst.ip.data(), 16);
    put_udp(p + 40, src, dst, payload, length);
    return true;
  }
  return false;
}

bool build_icmp_refusal(std::vector<std::uint8_t>& out, const SocketAddr& remote, const SocketAddr& app) {
  out.clear();
  if (!remote.ip.is_v4() || !app.ip.is_v4()) return false;
  // 20 bytes of IP, 8 of ICMP and 28 quoted. Resizing the emptied buffer zeroes it, which the ICMP
  // checksum relies on.
  out.resize(56);
  std::uint8_t* p = out.data();
  put_ipv4_header(p, 56, false, kProtoIcmp, remote.ip, app.ip);
  std::uint8_t* icmp = p + 20;
  icmp[0] = 3;  // destination unreachable
  icmp[1] = 3;  // port unreachable
  // checksum and the unused word stay zero for now
  std::uint8_t* quoted = icmp + 8;
  // The quoted addresses run the other way, from app to remote, as in the refused datagram, so the
  // receiver can match the error to its socket.
  put_ipv4_header(quoted, 28, true, tcpip::kProtocolUdp, app.ip, remote.ip);
  store_u16(quoted + 20, app.port);
  store_u16(quoted + 22, remote.port);
  store_u16(quoted + 24, 8);
  store_u16(quoted + 26, 0);
  tcpip::Checksum sum;
  // Covers the 8 ICMP bytes and the 28 quoted ones, so it runs after the quote is filled in.
  sum.add({icmp, 36});
  store_u16(icmp + 2, sum.finish());
  return true;
}

}  // namespace kuvo_tun
