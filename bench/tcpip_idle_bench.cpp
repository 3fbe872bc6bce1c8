// What a stack pass costs when most connections are idle: the engine runs emit twice
// and poll_delay once per pass with every accepted connection in the slot table, so
// this cost is paid per pass by each busy connection's packets too.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "kuvo-tun/tcpip/interface.h"
#include "kuvo-tun/tcpip/ip_packet.h"
#include "kuvo-tun/tcpip/tcp_segment.h"

namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using namespace kuvo_tun::tcpip;
using Bytes = std::vector<std::uint8_t>;

Bytes packet(const SocketAddr& from, const SocketAddr& to, TcpRepr repr) {
  repr.src_port = from.port;
  repr.dst_port = to.port;
  const std::size_t ip_len = IpRepr::header_len(from.ip);
  const std::size_t tcp_len = repr.header_len();
  Bytes pkt(ip_len + tcp_len);
  IpRepr::emit_header(pkt, from.ip, to.ip, kProtocolTcp, tcp_len);
  std::span<std::uint8_t> seg(pkt.data() + ip_len, tcp_len);
  repr.emit_header(seg);
  TcpRepr::fill_checksum(seg, from.ip, to.ip);
  return pkt;
}

// `n` established connections with the packet path's ring sizes, keep-alive and
// idle timeout on, none with anything to send.
struct IdleStack {
  Interface iface = *Interface::create({IpAddr::v4(10, 0, 0, 1), 24, 1500}, 1);
  std::vector<std::unique_ptr<Bytes>> rings;
  Instant now{std::chrono::seconds(1000)};
  Bytes out;

  explicit IdleStack(int n) {
    auto alloc = [this](std::size_t len) -> std::span<std::uint8_t> {
      out.assign(len, 0);
      return out;
    };
    for (int i = 0; i < n; ++i) {
      rings.push_back(std::make_unique<Bytes>(32768));
      Bytes& rx = *rings.back();
      rings.push_back(std::make_unique<Bytes>(131072));
      TcpSocket s(rx, *rings.back());
      s.set_keep_alive(std::chrono::seconds(30));
      s.set_timeout(std::chrono::seconds(300));
      const SocketHandle h = iface.add_socket(std::move(s));
      const SocketAddr local{IpAddr::v4(10, 1, 0, 1), 443};
      const SocketAddr remote{IpAddr::v4(10, 0, 0, 1), static_cast<std::uint16_t>(10000 + i)};
      (void)iface.listen(h, local, remote);
      TcpRepr syn;
      syn.seq = SeqNumber(1000);
      syn.flags = tcp_flags::kSyn;
      syn.window = 65535;
      syn.mss = 1460;
      iface.ingest(now, packet(remote, local, syn));
      iface.emit(now, alloc, 8);
      const auto synack = TcpRepr::parse_trusted(IpRepr::parse(out)->payload);
      TcpRepr ack;
      ack.seq = SeqNumber(1001);
      ack.ack = synack->seq + 1;
      ack.flags = tcp_flags::kAck;
      ack.window = 65535;
      iface.ingest(now, packet(remote, local, ack));
      iface.emit(now, alloc, 8);
    }
  }
};

void BM_IdlePass(benchmark::State& state) {
  IdleStack stack(static_cast<int>(state.range(0)));
  auto alloc = [&stack](std::size_t len) -> std::span<std::uint8_t> {
    stack.out.assign(len, 0);
    return stack.out;
  };
  for (auto _ : state) {
    stack.now += std::chrono::microseconds(10);
    benchmark::DoNotOptimize(stack.iface.emit(stack.now, alloc, 64));
    benchmark::DoNotOptimize(stack.iface.emit(stack.now, alloc, 64));
    benchmark::DoNotOptimize(stack.iface.poll_delay(stack.now));
  }
}
BENCHMARK(BM_IdlePass)->Arg(64)->Arg(512);

}  // namespace
