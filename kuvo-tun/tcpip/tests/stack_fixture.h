/*
 * Segments go in through `send`, which serialises a `TcpRepr` into a full IP packet and hands it
 * to the interface, and replies come out through `emit`, which parses each packet back into a
 * `Seen`. Nothing is answered until `emit` is called, and timers see time pass only after
 * `advance`. `Conn` sits on top: it runs the three-way handshake through a `StackFixture` and then
 * tracks the client's sequence numbers, so tests can speak in terms of data, ACKs and FINs.
 */
#pragma once
// A manual-clock fixture: the test plays the application's kernel, sends segments
// into an Interface and looks at what comes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kuvo-tun/tcpip/checksum.h"
#include "kuvo-tun/tcpip/interface.h"
#include "kuvo-tun/tcpip/ip_packet.h"
#include "kuvo-tun/tcpip/tcp_segment.h"

namespace kuvo_tun::tcpip::testing {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using namespace tcp_flags;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes pattern(std::size_t n, std::uint8_t salt = 0) {
  Bytes b(n);
  // `i * 7` alone repeats every 256 bytes; adding `i >> 8` shifts each block by one (index 0 gives
  // 0, index 256 gives 1), so data misplaced by a whole block does not compare equal.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + salt + (i >> 8));
  return b;
}

// One segment the stack emitted, parsed and copied out.
struct Seen {
  IpAddr src;
  IpAddr dst;
  std::uint8_t hop_limit = 0;
  TcpRepr tcp;
  Bytes payload;
  Bytes packet;
  std::optional<VnetHeader> vnet;  // with offload on: the header in front of the packet

  // Exact match, not a mask test: a SYN-ACK is not `is(kSyn)`.
  bool is(std::uint8_t flags) const { return tcp.flags == flags; }
};

// Sizes come from the address family and the options present: an IPv4 SYN with MSS and window
// scale takes 20 + 28 + 0 = 48 bytes.
inline Bytes build_packet(const IpAddr& src, const IpAddr& dst, const TcpRepr& repr) {
  const std::size_t ip_len = IpRepr::header_len(src);
  const std::size_t tcp_len = repr.header_len();
  Bytes pkt(ip_len + tcp_len + repr.payload.size());
  IpRepr::emit_header(pkt, src, dst, kProtocolTcp, tcp_len + repr.payload.size());
  std::span<std::uint8_t> seg(pkt.data() + ip_len, tcp_len + repr.payload.size());
  repr.emit_header(seg.first(tcp_len));
  std::copy(repr.payload.begin(), repr.payload.end(), seg.begin() + static_cast<std::ptrdiff_t>(tcp_len));
  // Comes last because the checksum covers the TCP header and the payload, both of which must
  // already be in place.
  TcpRepr::fill_checksum(seg, src, dst);
  return pkt;
}

class StackFixture {
 public:
  static constexpr std::size_t kMtu = 1500;

  explicit StackFixture(IpAddr address = IpAddr::v4(172, 25, 213, 1), std::uint8_t prefix = 30,
                        std::size_t mtu = kMtu)
      : iface_(*Interface::create({address, prefix, mtu}, 42)) {}

  Interface& iface() { return iface_; }
  Instant now() const { return now_; }
  void advance(Duration d) { now_ += d; }

  // A socket with its own rings, listening on exactly (local, remote).
  SocketHandle listener(const SocketAddr& local, const SocketAddr& remote, std::size_t rx = 32768,
                        std::size_t tx = 131072, std::optional<Duration> timeout = std::nullopt,
                        std::optional<Duration> keep_alive = std::nullopt) {
    // Each ring is its own heap object, so when `storage_` grows only the pointers move and the
    // buffers the sockets were given stay where they are. They are kept until the fixture goes
    // away.
    storage_.emplace_back(std::make_unique<Bytes>(rx));
    auto& rxb = *storage_.back();
    storage_.emplace_back(std::make_unique<Bytes>(tx));
    auto& txb = *storage_.back();
    TcpSocket s(rxb, txb);
    s.set_timeout(timeout);
    s.set_keep_alive(keep_alive);
    auto h = iface_.add_socket(std::move(s));
    EXPECT_TRUE(iface_.listen(h, local, remote));
    return h;
  }
  TcpSocket& sock(SocketHandle h) { return *iface_.socket(h); }

  // Ports and payload in `r` are overwritten from the other arguments; sequence numbers, flags,
  // window and options are the caller's. The outcome covers ingestion only.
  IngestOutcome send(const SocketAddr& from, const SocketAddr& to, TcpRepr r, const Bytes& payload = {}) {
    r.src_port = from.port;
    r.dst_port = to.port;
    r.payload = payload;
    const Bytes pkt = build_packet(from.ip, to.ip, r);
    return iface_.ingest(now_, pkt);
  }

  // Everything the stack wants to send now (unbudgeted).
  std::vector<Seen> emit(std::size_t budget = 100000) {
    std::vector<Seen> out;
    std::vector<Bytes> bufs;
    auto alloc = [&](std::size_t n) -> std::span<std::uint8_t> {
      // Growing `bufs` moves the inner vectors but not their heap blocks, so spans handed out for
      // earlier packets stay valid while later ones are allocated.
      bufs.emplace_back(n);
      return bufs.back();
    };
    last_emit_ = iface_.emit(now_, alloc, budget);
    for (auto& b : bufs) {
      std::optional<VnetHeader> vnet;
      if (iface_.offload_enabled()) {
        auto h = VnetHeader::parse(b);
        EXPECT_TRUE(h) << "no virtio-net header in front";
        if (!h) continue;
        vnet = *h;
        // The header goes first because `csum_start` counts from the start of the IP packet. The
        // checksum must then be completed before parsing, since `TcpRepr::parse` refuses a segment
        // whose checksum is wrong.
        b.erase(b.begin(), b.begin() + kVnetHeaderLen);
        if (h->flags & vnet_flags::kNeedsCsum) complete_checksum(b, *h);
      }
      auto ip = IpRepr::parse(b);
      EXPECT_TRUE(ip) << "stack emitted an unparsable packet";
      // A packet that fails to parse is reported and dropped, so the result can be shorter than
      // what the stack emitted.
      if (!ip) continue;
      auto tcp = TcpRepr::parse(ip->payload, ip->src, ip->dst);
      EXPECT_TRUE(tcp) << "stack emitted a bad TCP segment";
      if (!tcp) continue;
      Seen s{ip->src, ip->dst, ip->hop_limit, *tcp, Bytes(tcp->payload.begin(), tcp->payload.end()), b, vnet};
      // `bufs` dies with this call, so the repr must not go on referring to it; the bytes live on
      // in `Seen::payload`.
      s.tcp.payload = {};
      out.push_back(std::move(s));
    }
    return out;
  }
  EmitResult last_emit() const { return last_emit_; }

  // What the device does with VIRTIO_NET_HDR_F_NEEDS_CSUM: adds everything from
  // csum_start on to the value in place and stores the complement.
  static void complete_checksum(Bytes& packet, const VnetHeader& h) {
    // The 2 is the width of the checksum field. On failure the assertion returns from this
    // function, leaving the packet unpatched.
    ASSERT_LE(std::size_t{h.csum_start} + h.csum_offset + 2, packet.size());
    Checksum sum;
    sum.add(std::span<const std::uint8_t>(packet).subspan(h.csum_start));
    store_u16(&packet[h.csum_start + h.csum_offset], sum.finish());
  }

 private:
  Interface iface_;
  Instant now_ = instant_from_micros(1'000'000'000);
  std::vector<std::unique_ptr<Bytes>> storage_;
  EmitResult last_emit_;
};

// Passing `std::nullopt` for `mss` or `ws` leaves that option unset.
inline TcpRepr syn(std::uint32_t seq, std::optional<std::uint16_t> mss = 1460,
                   std::optional<std::uint8_t> ws = 7, std::uint16_t window = 64240) {
  TcpRepr r;
  r.seq = SeqNumber(seq);
  r.flags = kSyn;
  r.window = window;
  r.mss = mss;
  r.window_scale = ws;
  return r;
}
// `window` is the raw header field, before any scaling: with a client scale of 2, 0x1000 here
// means 0x4000 bytes.
inline TcpRepr seg(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t window = 0xffff) {
  TcpRepr r;
  r.seq = SeqNumber(seq);
  r.ack = SeqNumber(ack);
  r.flags = flags;
  r.window = window;
  return r;
}

// An established connection: the test's client `remote` to `local`, with the
// stack's ISS recorded. Window scale of the client: 0 unless given.
struct Conn {
  // Held by reference, so the fixture must outlive the connection.
  StackFixture& f;
  SocketHandle h;
  SocketAddr local;
  SocketAddr remote;
  std::uint32_t snd;  // the client's next sequence number
  // No method here moves this on; a test that consumes stack data must add its length itself, or
  // later segments will acknowledge too little.
  std::uint32_t rcv;  // what the client has received up to (= stack's snd_nxt)

  // A SYN takes one sequence number on each side, so with `client_iss` 1000 the connection starts
  // at `snd` 1001 and `rcv` at the stack's ISS plus one.
  static Conn open(StackFixture& f, SocketAddr local, SocketAddr remote, std::uint32_t client_iss = 1000,
                   std::size_t rx = 32768, std::size_t tx = 131072, std::uint16_t window = 0xffff,
                   std::optional<std::uint8_t> ws = std::nullopt,
                   std::optional<Duration> timeout = std::nullopt,
                   std::optional<Duration> keep_alive = std::nullopt) {
    auto h = f.listener(local, remote, rx, tx, timeout, keep_alive);
    EXPECT_EQ(f.send(remote, local, syn(client_iss, 1460, ws, window)), IngestOutcome::Delivered);
    auto out = f.emit();
    EXPECT_EQ(out.size(), 1u);
    // EXPECT does not stop the function, so a missing SYN-ACK must not lead to indexing an empty
    // vector.
    const std::uint32_t iss = out.empty() ? 0 : out[0].tcp.seq.value();
    EXPECT_EQ(f.send(remote, local, seg(kAck, client_iss + 1, iss + 1, window)), IngestOutcome::Delivered);
    EXPECT_EQ(f.sock(h).state(), TcpState::Established);
    EXPECT_TRUE(f.emit().empty());
    return Conn{f, h, local, remote, client_iss + 1, iss + 1};
  }
  TcpSocket& sock() { return f.sock(h); }
  // The client sends data (ACKing what it received) and advances its sequence.
  IngestOutcome data(const Bytes& payload, std::uint16_t window = 0xffff, std::uint8_t extra = 0) {
    auto r = f.send(remote, local, seg(kAck | kPsh | extra, snd, rcv, window), payload);
    // Advances whatever the outcome was, and a FIN counts as one: 300 bytes with `kFin` move `snd`
    // by 301. To send bytes without moving `snd`, call `StackFixture::send` directly.
    snd += static_cast<std::uint32_t>(payload.size()) + ((extra & kFin) ? 1 : 0);
    return r;
  }
  // Changes neither `snd` nor `rcv`, so repeating the same `upto` produces duplicate ACKs.
  IngestOutcome ack(std::uint32_t upto, std::uint16_t window = 0xffff) {
    return f.send(remote, local, seg(kAck, snd, upto, window));
  }
  IngestOutcome fin() {
    auto r = f.send(remote, local, seg(kFin | kAck, snd, rcv));
    snd += 1;
    return r;
  }
};

}  // namespace kuvo_tun::tcpip::testing
