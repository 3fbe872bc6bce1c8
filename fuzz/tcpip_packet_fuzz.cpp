// Packets from the TUN device are outside input. Any byte string either fails to
// parse or parses into headers that re-emit and re-parse to the same values; and
// the interface takes any of them, with a listener waiting on the packet's own
// endpoints, without crashing or emitting a malformed segment.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kuvo-tun/tcpip/interface.h"
#include "kuvo-tun/tcpip/ip_packet.h"
#include "kuvo-tun/tcpip/tcp_segment.h"

using namespace kuvo_tun::tcpip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  auto ip = IpRepr::parse(packet);
  if (!ip) return 0;
  if (ip->payload.size() > size) std::abort();
  if (ip->protocol != kProtocolTcp) return 0;
  auto tcp = TcpRepr::parse(ip->payload, ip->src, ip->dst);
  if (!tcp) return 0;

  // Round trip of the parsed header.
  std::vector<std::uint8_t> seg(tcp->header_len() + tcp->payload.size());
  tcp->emit_header({seg.data(), tcp->header_len()});
  std::copy(tcp->payload.begin(), tcp->payload.end(),
            seg.begin() + static_cast<std::ptrdiff_t>(tcp->header_len()));
  TcpRepr::fill_checksum(seg, ip->src, ip->dst);
  auto again = TcpRepr::parse(seg, ip->src, ip->dst);
  if (!again || again->seq != tcp->seq || again->flags != tcp->flags || again->mss != tcp->mss ||
      again->window_scale != tcp->window_scale || again->payload.size() != tcp->payload.size()) {
    std::abort();
  }

  // Through the state machine: a listener on exactly this packet's endpoints.
  auto iface =
      Interface::create({ip->dst.is_v4() ? kuvo_common::IpAddr::v4(10, 0, 0, 1) : ip->dst, 24, 1500}, 1);
  if (!iface) return 0;
  std::vector<std::uint8_t> rx(4096), tx(4096);
  auto h = iface->add_socket(TcpSocket(rx, tx));
  (void)iface->listen(h, {ip->dst, tcp->dst_port}, {ip->src, tcp->src_port});
  const Instant now = instant_from_micros(1'000'000);
  iface->ingest(now, packet);
  iface->ingest(now, packet);  // and once more, as a duplicate
  std::vector<std::vector<std::uint8_t>> out;
  auto alloc = [&](std::size_t n) -> std::span<std::uint8_t> {
    out.emplace_back(n);
    return out.back();
  };
  iface->emit(now, alloc, 16);
  for (const auto& p : out) {
    auto oip = IpRepr::parse(p);
    if (!oip || !TcpRepr::parse(oip->payload, oip->src, oip->dst)) std::abort();
  }
  return 0;
}
