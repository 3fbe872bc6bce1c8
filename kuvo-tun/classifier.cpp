/*
 * Decides from a raw IP packet whether it goes on as TCP, UDP or other traffic, or is dropped. The
 * IP header gives addresses and transport bounds, the TCP or UDP header gives ports and the
 * connection-opening flag, and the destination settles the verdict. udp_payload() later reuses the
 * recorded bounds.
 */
#include "kuvo-tun/classifier.h"

#include <algorithm>
#include <cstring>

#include "kuvo-common/dns_port.h"
#include "kuvo-tun/tcpip/checksum.h"
#include "kuvo-tun/tcpip/ip_packet.h"

namespace kuvo_tun {

using kuvo_common::IpAddr;
using tcpip::load_u16;

namespace {

// Compares whole bytes, then the remaining high bits: a /20 compares two bytes and masks the third
// with 0xf0. Both addresses must be of the same family, which the callers check.
bool in_network(const IpAddr& address, const IpAddr& network, unsigned prefix) {
  const std::uint8_t* a = address.data();
  const std::uint8_t* n = network.data();
  prefix = std::min<unsigned>(prefix, static_cast<unsigned>(network.size() * 8));
  for (unsigned i = 0; i < prefix / 8; ++i) {
    if (a[i] != n[i]) return false;
  }
  // Besides saving work, this keeps a full-length prefix from reading past the address.
  if (prefix % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - prefix % 8));
  return (a[prefix / 8] & mask) == (n[prefix / 8] & mask);
}

// MD5 signature (19) and the authentication option (29) cannot survive our stack
// terminating the connection, so such segments are not carried.
bool has_signature_option(std::span<const std::uint8_t> tcp) {
  if (tcp.size() < 13) return false;
  // The high four bits count 4-byte words: 8 means a 32-byte header, with options from byte 20 to
  // 31.
  const std::size_t header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (header <= 20 || header > tcp.size()) return false;
  std::size_t i = 20;
  while (i < header) {
    const std::uint8_t kind = tcp[i];
    if (kind == 0) break;
    // Padding is a single byte with no length byte after it.
    if (kind == 1) {
      ++i;
      continue;
    }
    if (kind == 19 || kind == 29) return true;
    // An option's length includes its kind and length bytes; a length of 0 would keep the loop in
    // place forever.
    if (i + 1 >= header || tcp[i + 1] < 2) break;
    i += tcp[i + 1];
  }
  return false;
}

}  // namespace

PacketInfo inspect_tun_packet(std::span<const std::uint8_t> packet, const TunAddresses& tunnel) {
  PacketInfo info;
  if (packet.empty()) return info;
  const unsigned version = packet[0] >> 4;
  std::uint8_t ttl = 0;
  if (version == 4) {
    const std::size_t header = std::size_t{packet[0] & 0x0fu} * 4;
    if (header < 20 || header > packet.size()) return info;
    // Fragments are not reassembled: a later one has no ports, and a first one would
    // pass on only its own share of the datagram, so both are dropped.
    if ((load_u16(&packet[6]) & 0x3fff) != 0) return info;
    // The packet may carry padding after its stated length, or state more than is there. With 46
    // bytes present and a length of 40 the end is 40; it never falls before the header's end.
    info.end = std::max(header, std::min<std::size_t>(load_u16(&packet[2]), packet.size()));
    info.transport_begin = header;
    info.protocol = packet[9];
    ttl = packet[8];
    info.src = IpAddr::v4(tcpip::load_u32(&packet[12]));
    info.dst = IpAddr::v4(tcpip::load_u32(&packet[16]));
  } else if (version == 6) {
    if (packet.size() < 40) return info;
    // The IPv6 length field leaves out the fixed 40-byte header.
    info.end = std::min<std::size_t>(40 + std::size_t{load_u16(&packet[4])}, packet.size());
    info.transport_begin = 40;
    info.protocol = packet[6];
    ttl = packet[7];
    IpAddr::V6Bytes bytes;
    std::memcpy(bytes.data(), &packet[8], 16);
    info.src = IpAddr::v6(bytes);
    std::memcpy(bytes.data(), &packet[24], 16);
    info.dst = IpAddr::v6(bytes);
  } else {
    return info;
  }
  const auto transport = packet.subspan(info.transport_begin, info.transport_size());
  const bool tcp_or_udp = info.protocol == tcpip::kProtocolTcp || info.protocol == tcpip::kProtocolUdp;
  // From here on the packet is dropped unless its destination passes; earlier returns keep the
  // initial verdict.
  info.verdict = PacketVerdict::Dropped;
  if (tcp_or_udp) {
    if (ttl < 32) return info;
    if (info.protocol == tcpip::kProtocolTcp && has_signature_option(transport)) return info;
    // The ports are the first four bytes of both TCP and UDP.
    if (transport.size() >= 4) {
      info.has_ports = true;
      info.src_port = load_u16(&transport[0]);
      info.dst_port = load_u16(&transport[2]);
    }
    if (info.protocol == tcpip::kProtocolTcp && transport.size() >= 20) {
      const std::size_t header = static_cast<std::size_t>(transport[12] >> 4) * 4;
      const std::uint8_t flags = transport[13];
      // SYN without ACK: flags 0x02 open a connection, 0x12 is the reply to one.
      info.opens_connection = header >= 20 && header <= transport.size() && (flags & 0x02) && !(flags & 0x10);
    }
  }

  bool pass;
  // Tested first because the tunnel's own address lies inside the tunnel network, which the checks
  // below reject.
  if (info.dst == tunnel.address) {
    pass = true;
  } else if (tunnel.dns && info.dst == *tunnel.dns) {
    // The DNS address answers port 53 only; everything else to it is dropped.
    pass = tcp_or_udp && info.has_ports && info.dst_port == kuvo_common::kDnsPort;
  } else if (info.dst.is_v4()) {
    const std::uint32_t d = info.dst.v4_value();
    pass = !((d >> 28) == 0xe || d == 0xffffffffu ||
             (tunnel.address.is_v4() && in_network(info.dst, tunnel.address, tunnel.prefix)));
  } else {
    // The IPv6 counterpart: a first byte of 0xff marks multicast.
    pass = !(info.dst.data()[0] == 0xff ||
             (tunnel.address.is_v6() && in_network(info.dst, tunnel.address, tunnel.prefix)));
  }
  if (!pass) return info;
  info.verdict = info.protocol == tcpip::kProtocolTcp   ? PacketVerdict::Tcp
                 : info.protocol == tcpip::kProtocolUdp ? PacketVerdict::Udp
                                                        : PacketVerdict::Other;
  return info;
}

// Needs at least the 8 header bytes of UDP in the packet; the result points into `packet`.
std::span<const std::uint8_t> udp_payload(std::span<const std::uint8_t> packet, const PacketInfo& info) {
  const auto udp = packet.subspan(info.transport_begin, info.transport_size());
  // The stated length is held between the header size and the bytes present: 12 gives a 4-byte
  // payload, and anything below 8 gives an empty one.
  const std::size_t length = std::min<std::size_t>(std::max<std::size_t>(load_u16(&udp[4]), 8), udp.size());
  return udp.subspan(8, length - 8);
}

}  // namespace kuvo_tun
