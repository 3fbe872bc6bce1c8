/*
 * Moves TCP segments between raw IP packets and a table of sockets. Ingest checks a packet and
 * hands its segment to the socket that holds the exact (local, remote) pair; emit asks the sockets
 * for segments and writes them into the caller's buffers. A socket is reachable only after
 * add_socket has given it a slot and listen has entered its pair in by_endpoints_, which maps
 * pairs to slot indexes. Segments that find no open socket leave a reset in resets_, which emit
 * sends ahead of socket data. The touched flag and the slot's stored wake time tell emit and
 * poll_delay which sockets have work.
 */
#include "kuvo-tun/tcpip/interface.h"

#include <algorithm>

#include "kuvo-tun/tcpip/checksum.h"
#include "kuvo-tun/tcpip/ip_packet.h"

namespace kuvo_tun::tcpip {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using namespace tcp_flags;

namespace {

constexpr std::uint8_t kMaxPrefixV4 = 32;
constexpr std::uint8_t kMaxPrefixV6 = 128;
// The largest TCP header we emit (SYN-ACK with MSS and window scale) plus one byte.
constexpr std::size_t kMinTcpRoom = 28 + 1;
// IPv4 total length and IPv6 payload length are 16-bit; no jumbograms.
constexpr std::size_t kMaxOffloadPacket = 65535;
// Where the TCP checksum sits in its header.
constexpr std::uint16_t kTcpChecksumOffset = 16;

bool is_v4_broadcast(const IpAddr& a) { return a.is_v4() && a.v4_value() == 0xffffffffu; }

}  // namespace

std::size_t Interface::EndpointsHash::operator()(const Endpoints& e) const noexcept {
  const std::size_t a = std::hash<SocketAddr>{}(e.local);
  const std::size_t b = std::hash<SocketAddr>{}(e.remote);
  // The mix is not symmetric: a plain xor would give the same hash for a pair and its mirror
  // image, and 0 whenever both ends are equal.
  return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

std::expected<Interface, ConfigError> Interface::create(const InterfaceConfig& config, std::uint64_t seed) {
  const std::uint8_t max_prefix = config.address.is_v4() ? kMaxPrefixV4 : kMaxPrefixV6;
  if (config.prefix_len > max_prefix) return std::unexpected(ConfigError::PrefixTooLong);
  if (config.address.is_multicast() || is_v4_broadcast(config.address) || config.address.is_unspecified()) {
    return std::unexpected(ConfigError::BadAddress);
  }
  // The least MTU is 20 + 29 = 49 bytes for IPv4 and 40 + 29 = 69 for IPv6. This check also keeps
  // the unsigned subtraction in the constructor from wrapping.
  if (config.mtu < IpRepr::header_len(config.address) + kMinTcpRoom) {
    return std::unexpected(ConfigError::MtuTooSmall);
  }
  return Interface(config, seed);
}

Interface::Interface(const InterfaceConfig& config, std::uint64_t seed)
    : config_(config), rng_state_(seed ^ 0x2545f4914f6cdd1dull) {
  const std::size_t headers = IpRepr::header_len(config.address) + kTcpHeaderLen;
  // An MTU of 1500 gives 1500 - 20 - 20 = 1460 for IPv4 and 1440 for IPv6. The cap matters for
  // very large MTUs, since the MSS option carries 16 bits.
  local_mss_ = static_cast<std::uint16_t>(std::min<std::size_t>(config.mtu - headers, 0xffff));
  // Zero is a fixed point of the xorshift steps: a seed equal to the constant above would make
  // next_iss return 0 forever.
  if (rng_state_ == 0) rng_state_ = 1;
}

std::uint32_t Interface::next_iss() {
  // xorshift64*: initial sequence numbers only need to be unpredictable enough that
  // a reused pair of endpoints does not meet its old segments.
  rng_state_ ^= rng_state_ >> 12;
  rng_state_ ^= rng_state_ << 25;
  rng_state_ ^= rng_state_ >> 27;
  // The product is output only and is not stored back; the upper half is taken because the low
  // bits of this generator are the weaker ones.
  return static_cast<std::uint32_t>((rng_state_ * 0x2545f4914f6cdd1dull) >> 32);
}

// The most TCP payload one offloaded packet may carry, or 0 when offload brings no larger packets.
// With a maximum of 65535 on IPv4 it is 65535 - 20 - 20 = 65495.
std::size_t Interface::segment_limit() const {
  if (!offload_ || offload_max_packet_ <= config_.mtu) return 0;
  return offload_max_packet_ - IpRepr::header_len(config_.address) - kTcpHeaderLen;
}

void Interface::enable_offload(const OffloadConfig& offload) {
  offload_ = true;
  offload_max_packet_ = std::min(offload.max_packet, kMaxOffloadPacket);
  // Sockets already in the table get the limit here; add_socket gives it to later ones.
  for (Slot& slot : slots_) {
    if (slot.socket) slot.socket->set_segment_limit(segment_limit());
  }
}

// May grow slots_, which invalidates pointers obtained earlier from socket(); keep the handle and
// look the socket up again. A reused slot keeps the generation that remove_socket has already
// advanced.
SocketHandle Interface::add_socket(TcpSocket socket) {
  std::uint32_t index;
  if (!free_slots_.empty()) {
    index = free_slots_.back();
    free_slots_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& slot = slots_[index];
  slot.socket.emplace(std::move(socket));
  slot.wake.reset();
  if (offload_) slot.socket->set_segment_limit(segment_limit());
  slot.indexed = false;
  ++live_;
  return SocketHandle{index, slot.generation};
}

TcpSocket* Interface::socket(SocketHandle h) {
  if (h.index >= slots_.size()) return nullptr;
  Slot& slot = slots_[h.index];
  // A freed slot fails this test even before reuse, since its generation has moved on.
  if (slot.generation != h.generation || !slot.socket) return nullptr;
  return &*slot.socket;
}

const TcpSocket* Interface::socket(SocketHandle h) const { return const_cast<Interface*>(this)->socket(h); }

std::expected<void, ListenError> Interface::listen(SocketHandle h, const SocketAddr& local,
                                                   const SocketAddr& remote) {
  TcpSocket* s = socket(h);
  if (!s) return std::unexpected(ListenError::StaleHandle);
  if (s->state() != TcpState::Closed) return std::unexpected(ListenError::NotClosed);
  if (local.port == 0 || remote.port == 0 || local.ip.is_v4() != remote.ip.is_v4()) {
    return std::unexpected(ListenError::BadEndpoint);
  }
  if (local.ip.is_v4() != config_.address.is_v4()) return std::unexpected(ListenError::WrongFamily);
  Slot& slot = slots_[h.index];
  const Endpoints key{local, remote};
  auto it = by_endpoints_.find(key);
  // Finding the pair under this very slot is fine: a closed socket may listen again on the
  // endpoints it had.
  if (it != by_endpoints_.end() && it->second != h.index) return std::unexpected(ListenError::InUse);
  // The old key is built from the socket's current endpoints, so it must be erased before
  // s->listen replaces them; afterwards the stale entry could no longer be found.
  if (slot.indexed) by_endpoints_.erase(Endpoints{s->local_endpoint(), s->remote_endpoint()});
  by_endpoints_[key] = h.index;
  slot.indexed = true;
  s->listen(local, remote);
  return {};
}

bool Interface::remove_socket(SocketHandle h) {
  TcpSocket* s = socket(h);
  if (!s) return false;
  Slot& slot = slots_[h.index];
  // The index entry goes before the socket does: the key comes from the socket, and ingest_packet
  // dereferences the slot of a found entry without checking that it is filled.
  if (slot.indexed) by_endpoints_.erase(Endpoints{s->local_endpoint(), s->remote_endpoint()});
  slot.indexed = false;
  slot.socket.reset();
  // Makes handles given out for the removed socket stale before the index is offered for reuse.
  ++slot.generation;
  free_slots_.push_back(h.index);
  --live_;
  return true;
}

bool Interface::reset_socket(SocketHandle h) {
  TcpSocket* s = socket(h);
  if (!s) return false;
  // Read before abort, which changes the state this decision depends on.
  const TcpState state = s->state();
  const bool synchronized =
      state != TcpState::Closed && state != TcpState::Listen && state != TcpState::SynReceived;
  s->abort();  // the sequence numbers stay readable after it
  // Still true when no reset is queued: the result reports that the handle was valid, not that a
  // packet will go out. The pair stays in by_endpoints_, so another socket cannot listen on it
  // until this one is removed or listens elsewhere.
  if (!synchronized || reset_count_ == kMaxPendingResets) return true;
  const TcpConnState& c = s->conn();
  TcpRepr r;
  r.src_port = c.local.port;
  r.dst_port = c.remote.port;
  r.seq = c.snd_max;
  r.ack = c.rcv_nxt;
  r.flags = kRst | kAck;
  resets_[reset_count_++] = PendingReset{c.local.ip, c.remote.ip, r};
  return true;
}

bool Interface::is_bad_address(const IpAddr& a) const {
  return a.is_multicast() || is_v4_broadcast(a) || a.is_unspecified();
}

// Here src and dst are those of the received segment; the queued reset swaps addresses and ports
// to travel back.
void Interface::queue_reset(const IpAddr& src, const IpAddr& dst, const TcpRepr& seg) {
  if (seg.has(kRst)) return;  // a reset is never answered
  if (reset_count_ == kMaxPendingResets) return;
  // RFC 9293 §3.10.7.1: with ACK, the reset takes its sequence number from the
  // ACK; without, it acknowledges everything the segment occupied.
  TcpRepr r;
  r.src_port = seg.dst_port;
  r.dst_port = seg.src_port;
  if (seg.has(kAck)) {
    r.seq = seg.ack;
    r.flags = kRst;
  } else {
    r.seq = SeqNumber(0);
    // A bare SYN with sequence number 100 occupies one number, so the reset acknowledges 101.
    r.ack = seg.seq + seg.seq_len();
    r.flags = kRst | kAck;
  }
  resets_[reset_count_++] = PendingReset{dst, src, r};
}

IngestOutcome Interface::ingest(Instant now, std::span<const std::uint8_t> packet) {
  return ingest_packet(now, packet, true);
}

IngestOutcome Interface::ingest(Instant now, std::span<const std::uint8_t> packet, const VnetHeader& header) {
  return ingest_packet(now, packet, !header.checksum_trusted());
}

IngestOutcome Interface::ingest_packet(Instant now, std::span<const std::uint8_t> packet,
                                       bool verify_checksum) {
  if (packet.empty()) return IngestOutcome::Malformed;
  const int version = packet[0] >> 4;
  // The second half is needed on an IPv6 interface, where a version such as 5 is also "not 4" and
  // would pass the first comparison.
  if ((version == 4) != config_.address.is_v4() || (version != 4 && version != 6)) {
    return IngestOutcome::WrongFamily;
  }
  auto ip = IpRepr::parse(packet);
  if (!ip) return IngestOutcome::Malformed;
  if (ip->protocol != kProtocolTcp) return IngestOutcome::NotTcp;
  if (is_bad_address(ip->src) || is_bad_address(ip->dst)) return IngestOutcome::BadAddress;
  // The addresses are passed along because the TCP checksum also covers a pseudo-header built from
  // them.
  auto tcp =
      verify_checksum ? TcpRepr::parse(ip->payload, ip->src, ip->dst) : TcpRepr::parse_trusted(ip->payload);
  if (!tcp) return IngestOutcome::Malformed;

  // Any destination is ours: the socket listening on exactly (destination, source)
  // takes it.
  const Endpoints key{SocketAddr{ip->dst, tcp->dst_port}, SocketAddr{ip->src, tcp->src_port}};
  auto it = by_endpoints_.find(key);
  if (it != by_endpoints_.end()) {
    TcpSocket& s = *slots_[it->second].socket;
    if (s.state() != TcpState::Closed) {
      // An initial sequence number is drawn for every segment offered to an open socket, whether
      // or not it starts a connection.
      const SegmentContext ctx{next_iss(), local_mss_};
      if (s.process(now, *tcp, ctx) == ProcessResult::Reset) {
        queue_reset(ip->src, ip->dst, *tcp);
        return IngestOutcome::Unmatched;
      }
      return IngestOutcome::Delivered;
    }
  }
  // No socket, or one already closed: the kernel's answer to our reset (a challenge
  // ACK) lands here too and gets the exact reset it asks for.
  queue_reset(ip->src, ip->dst, *tcp);
  return IngestOutcome::Unmatched;
}

bool Interface::emit_segment(Alloc& alloc, const IpAddr& src, const IpAddr& dst, const TcpRepr& repr,
                             const TcpSocket* payload_from, std::size_t payload_offset,
                             std::size_t payload_len) {
  const std::size_t ip_len = IpRepr::header_len(src);
  const std::size_t tcp_len = repr.header_len();
  const std::size_t total = ip_len + tcp_len + payload_len;
  const std::size_t head = offload_ ? kVnetHeaderLen : 0;
  std::span<std::uint8_t> buf = alloc(head + total);
  // Tested before anything is written, so a refused buffer is left untouched.
  if (buf.size() < head + total) return false;
  if (offload_) {
    // The device completes the checksum (or the local receiver trusts it), and
    // splits a segment longer than the MSS into MSS-sized ones.
    VnetHeader h;
    h.flags = vnet_flags::kNeedsCsum;
    // Counted from the start of the IP packet, not of the virtio-net header: for IPv4 the checksum
    // field lies at 20 + 16 = 36.
    h.csum_start = static_cast<std::uint16_t>(ip_len);
    h.csum_offset = kTcpChecksumOffset;
    const std::size_t mss = payload_from ? payload_from->conn().snd_mss : 0;
    // With an MSS of 1460, a payload of 4000 goes out as one packet to be split into 1460, 1460
    // and 1080; a payload of exactly 1460 needs no splitting.
    if (payload_from && payload_len > mss) {
      h.gso_type = src.is_v4() ? vnet_gso::kTcpV4 : vnet_gso::kTcpV6;
      h.gso_size = static_cast<std::uint16_t>(mss);
      h.hdr_len = static_cast<std::uint16_t>(ip_len + tcp_len);
    }
    h.emit(buf.first(kVnetHeaderLen));
  }
  buf = buf.subspan(head, total);
  IpRepr::emit_header(buf, src, dst, kProtocolTcp, tcp_len + payload_len);
  auto segment = buf.subspan(ip_len);
  repr.emit_header(segment.first(tcp_len));
  if (payload_len > 0 && payload_from) payload_from->copy_payload(payload_offset, segment.subspan(tcp_len));
  // Comes last because the full checksum covers the finished header and the payload.
  if (offload_) {
    TcpRepr::fill_partial_checksum(segment, src, dst);
  } else {
    TcpRepr::fill_checksum(segment, src, dst);
  }
  return true;
}

EmitResult Interface::emit(Instant now, Alloc alloc, std::size_t budget) {
  EmitResult result;
  std::size_t sent_resets = 0;
  while (sent_resets < reset_count_) {
    if (result.packets == budget) break;
    const PendingReset& r = resets_[sent_resets];
    if (!emit_segment(alloc, r.src, r.dst, r.repr, nullptr, 0, 0)) break;
    ++sent_resets;
    ++result.packets;
  }
  if (sent_resets > 0) {
    // Unsent resets move to the front in their old order. The ranges may overlap, which std::copy
    // allows when the destination starts before the source.
    std::copy(resets_.begin() + sent_resets, resets_.begin() + reset_count_, resets_.begin());
    reset_count_ -= sent_resets;
  }
  // Resets left over mean the budget or the buffers ran out, so no socket is asked for data in
  // this call.
  if (reset_count_ > 0) {
    result.cut = true;
    return result;
  }

  const std::size_t n = slots_.size();
  std::size_t i = n == 0 ? 0 : cursor_ % n;
  for (std::size_t k = 0; k < n; ++k, i = i + 1 == n ? 0 : i + 1) {
    Slot& slot = slots_[i];
    if (!slot.socket) continue;
    TcpSocket& s = *slot.socket;
    // An untouched socket with no wake time has nothing scheduled and is passed over as well.
    if (!s.touched() && (!slot.wake || *slot.wake > now)) continue;  // nothing due
    while (true) {
      // Checked before dispatch, so that no segment is taken from the socket without budget to
      // send it.
      if (result.packets == budget) {
        // Stop here; the next emit starts with this socket.
        cursor_ = i;
        result.cut = true;
        return result;
      }
      auto seg = s.dispatch(now);
      if (!seg) break;
      if (!emit_segment(alloc, s.local_endpoint().ip, s.remote_endpoint().ip, seg->repr, &s,
                        seg->payload_offset, seg->payload_len)) {
        // No buffer: the segment counts as lost on the wire; TCP recovers it.
        cursor_ = i;
        result.cut = true;
        return result;
      }
      ++result.packets;
    }
    // Reached only once dispatch has nothing more to give. The early returns skip it, so a socket
    // that was cut off remains due for the next emit.
    slot.wake = s.poll_at(now);
    s.clear_touched();
  }
  // After a full round the start moves on by one slot, so the same socket is not first each time.
  cursor_ = n == 0 ? 0 : (cursor_ + 1) % n;
  return result;
}

std::optional<Duration> Interface::poll_delay(Instant now) const {
  if (reset_count_ > 0) return Duration{0};
  std::optional<Instant> at;
  for (const Slot& slot : slots_) {
    if (!slot.socket) continue;
    // For a touched socket the stored wake time is out of date, so it is asked directly; emit
    // refreshes the stored one later.
    auto t = slot.socket->touched() ? slot.socket->poll_at(now) : slot.wake;
    if (t && (!at || *t < *at)) {
      at = t;
      // Nothing can be sooner than now, and the subtraction below is left with a positive result.
      if (*at <= now) return Duration{0};
    }
  }
  if (!at) return std::nullopt;
  return *at - now;
}

}  // namespace kuvo_tun::tcpip
