#pragma once
// A scripted server for the connection's tests: a fake handshake behind CryptoSession
// (fixed messages, keys derived from fixed ids) and a peer that seals the frames a test
// names into server packets and opens what the client sends. No TLS, no sockets, time
// is whatever the test says.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo-quic/coalesced_datagram.h"
#include "kuvo-quic/connection.h"
#include "kuvo-quic/frame_codec.h"
#include "kuvo-quic/packet_number.h"
#include "kuvo-quic/packet_payload.h"
#include "kuvo-quic/padding_rules.h"
#include "kuvo-quic/retry.h"

namespace kuvo_quic_test {

using namespace kuvo_quic;
using namespace std::chrono_literals;

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline ConnectionId cid(std::string_view text) { return *ConnectionId::from(bytes_of(text)); }

inline const std::string kClientHello(300, 'C');
inline const std::string kServerHello = "SERVER-HELLO";
inline const std::string kServerFinished = "SERVER-FINISHED";
inline const std::string kClientFinished = "CLIENT-FINISHED";

// Keys of the later levels, from fixed ids so both sides derive the same.
inline LevelKeys scripted_keys(std::string_view level, Side side) {
  return *initial_keys(bytes_of(level), side, kVersionIndexV1);
}

// The fake handshake: ClientHello out; ServerHello in gives Handshake keys; the
// server's Finished in gives the client's Finished and the 1-RTT keys.
class ScriptedSession final : public CryptoSession {
 public:
  explicit ScriptedSession(TransportParameters peer) : peer_(std::move(peer)) {}

  std::expected<LevelKeys, QuicTlsError> make_initial_keys(std::span<const std::uint8_t> destination_id,
                                                           Side side) const override {
    return initial_keys(destination_id, side, kVersionIndexV1);
  }
  std::optional<HandshakeSummary> negotiated_info() const override {
    if (stage_ < 2) return std::nullopt;
    return HandshakeSummary{bytes_of("h3"), std::nullopt};
  }
  std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificates() const override {
    return std::nullopt;
  }
  std::optional<DirectionKeys> zero_rtt_keys() const override { return std::nullopt; }
  bool zero_rtt_accepted() const override { return false; }
  bool handshake_in_progress() const override { return stage_ < 2; }
  std::expected<bool, QuicTlsError> feed_handshake(std::span<const std::uint8_t> bytes) override {
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    const std::string text(received_.begin(), received_.end());
    if (stage_ == 0 && text == kServerHello) {
      stage_ = 1;
      received_.clear();
      keys_due_ = true;
    } else if (stage_ == 1 && text == kServerFinished) {
      stage_ = 2;
      received_.clear();
      pending_ = bytes_of(kClientFinished);
      keys_due_ = true;
      return true;
    }
    return false;
  }
  std::expected<std::optional<TransportParameters>, QuicTlsError> peer_params() const override {
    if (stage_ < 2) return std::optional<TransportParameters>();
    return std::optional<TransportParameters>(peer_);
  }
  std::expected<std::optional<LevelKeys>, QuicTlsError> drain_handshake(
      std::vector<std::uint8_t>& out) override {
    out.insert(out.end(), pending_.begin(), pending_.end());
    pending_.clear();
    if (!keys_due_) return std::optional<LevelKeys>();
    keys_due_ = false;
    return std::optional<LevelKeys>(scripted_keys(stage_ == 1 ? "handshake" : "application", Side::Client));
  }
  // One key update: the second phase's packet keys.
  std::optional<PacketKeyPair> next_application_keys() override {
    if (updated_) return std::nullopt;
    updated_ = true;
    LevelKeys next = scripted_keys("application-2", Side::Client);
    return PacketKeyPair{std::move(next.local_packet), std::move(next.remote_packet)};
  }
  bool check_retry_tag(std::span<const std::uint8_t> original, std::span<const std::uint8_t> header,
                       std::span<const std::uint8_t> payload) const override {
    return kuvo_quic::check_retry_tag(original, header, payload, kVersionIndexV1);
  }
  bool export_secret(std::span<std::uint8_t>, std::string_view,
                     std::optional<std::span<const std::uint8_t>>) const override {
    return false;
  }

 private:
  TransportParameters peer_;
  std::vector<std::uint8_t> received_;
  std::vector<std::uint8_t> pending_ = bytes_of(kClientHello);
  int stage_ = 0;
  bool keys_due_ = false;
  bool updated_ = false;
};

// A frame the client sent, kept with the plaintext it points into.
struct OpenedPacket {
  PacketType type = PacketType::Initial;
  std::uint64_t number = 0;
  ConnectionId destination;
  std::shared_ptr<std::vector<std::uint8_t>> plaintext;
  std::vector<Frame> frames;
  bool next_phase = false;  // 1-RTT in the second key phase

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const Frame& f : frames)
      if (const T* t = std::get_if<T>(&f)) out.push_back(*t);
    return out;
  }
  template <class T>
  bool has() const {
    return !all<T>().empty();
  }
};

struct OpenedDatagram {
  std::size_t size = 0;
  std::vector<OpenedPacket> packets;

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& p : packets)
      for (const T& t : p.template all<T>()) out.push_back(t);
    return out;
  }
  bool has_type(PacketType type) const {
    for (const auto& p : packets)
      if (p.type == type) return true;
    return false;
  }
};

class ScriptedPeer {
 public:
  static inline const ConnectionId kClientOriginal = cid("origdcid");
  static inline const ConnectionId kClientSource = cid("clientid");
  static inline const ConnectionId kServerSource = cid("serverid");

  // The parameters a correct server sends.
  static TransportParameters good_params() {
    TransportParameters p;
    p.original_destination_connection_id = kClientOriginal;
    p.initial_source_connection_id = kServerSource;
    p.initial_max_data = 1 << 20;
    p.initial_max_stream_data_bidi_local = 1 << 18;
    p.initial_max_stream_data_bidi_remote = 1 << 18;
    p.initial_max_stream_data_uni = 1 << 18;
    p.initial_max_streams_bidi = 10;
    p.initial_max_streams_uni = 10;
    p.max_idle_timeout_ms = 30000;
    p.stateless_reset_token = StatelessResetToken{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return p;
  }

  ScriptedPeer() {
    keys_[0] = *initial_keys(kClientOriginal.view(), Side::Server, kVersionIndexV1);
    keys_[1] = scripted_keys("handshake", Side::Server);
    keys_[2] = scripted_keys("application", Side::Server);
  }

  std::unique_ptr<Connection> connect(QuicTime now, TransportParameters params = good_params(),
                                      TransportSettings settings = {}) {
    return std::make_unique<Connection>(std::make_unique<ScriptedSession>(std::move(params)),
                                        ConnectionIds{kClientOriginal, kClientSource}, settings, now);
  }

  // One server packet with these frames; numbers go up by one per space unless given.
  // `next_phase`: 1-RTT sealed with the second key phase's packet keys.
  std::vector<std::uint8_t> packet(PacketType type, const std::vector<Frame>& frames,
                                   std::optional<std::uint64_t> number = std::nullopt,
                                   bool next_phase = false) {
    const std::size_t s = static_cast<std::size_t>(space_of(type));
    const std::uint64_t pn = number ? *number : next_[s];
    next_[s] = std::max(next_[s], pn + 1);
    std::vector<std::uint8_t> out(2048);
    std::expected<HeaderLayout, EmitError> layout;
    if (type == PacketType::OneRtt) {
      layout = emit_short_header(ShortHeader{kClientSource, false, next_phase, pn, 4}, out);
    } else {
      layout = emit_long_header(LongHeader{type, kQuicV1, kClientSource, kServerSource, {}, pn, 4}, out);
    }
    std::size_t at = layout->header_length;
    for (const Frame& f : frames) at += *emit_frame(f, std::span(out).subspan(at));
    const std::size_t padding = sample_padding(4, at - layout->header_length);
    std::memset(out.data() + at, 0, padding);
    at += padding;
    out.resize(at + kPacketTagLength);
    if (type != PacketType::OneRtt) {
      (void)set_long_header_length(out, *layout, at - layout->header_length + 4 + kPacketTagLength);
    }
    const LevelKeys& keys = *keys_[s];
    const PacketProtectionKey& sealer = next_phase ? next_keys_.local_packet : keys.local_packet;
    EXPECT_TRUE(sealer.seal_packet(pn, out, layout->header_length));
    EXPECT_TRUE(keys.local_header.mask_header(layout->packet_number_offset, out));
    return out;
  }

  static std::vector<std::uint8_t> coalesce(std::initializer_list<std::vector<std::uint8_t>> packets) {
    std::vector<std::uint8_t> out;
    for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // The client's datagram, opened; fails the test on a packet that does not open.
  OpenedDatagram open(std::span<const std::uint8_t> datagram) {
    OpenedDatagram result;
    result.size = datagram.size();
    DatagramReader reader(datagram, HeaderContext{kServerSource.length, false});
    while (auto packet = reader.next()) {
      const auto* numbered = std::get_if<NumberedPacket>(&packet->header);
      if (numbered == nullptr) {
        ADD_FAILURE() << "client sent a packet without a number";
        continue;
      }
      const std::size_t s = static_cast<std::size_t>(space_of(numbered->type));
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(
          datagram.begin() + packet->offset, datagram.begin() + packet->offset + packet->length);
      const LevelKeys& keys = *keys_[s];
      EXPECT_TRUE(keys.remote_header.unmask_header(numbered->packet_number_offset, *bytes));
      const std::size_t length = packet_number_length_of((*bytes)[0]);
      const std::size_t header = numbered->packet_number_offset + length;
      const std::uint64_t pn = decode_packet_number(
          largest_[s], read_truncated_packet_number(*bytes, numbered->packet_number_offset, length), length);
      const bool next_phase = numbered->type == PacketType::OneRtt && ((*bytes)[0] & 0x04) != 0;
      const PacketProtectionKey& opener = next_phase ? next_keys_.remote_packet : keys.remote_packet;
      auto plain = opener.open_packet(pn, std::span(*bytes).first(header), std::span(*bytes).subspan(header));
      if (!plain) {
        ADD_FAILURE() << "client packet does not open";
        continue;
      }
      largest_[s] = std::max(largest_[s].value_or(0), pn);
      OpenedPacket opened{numbered->type, pn, numbered->destination, bytes, {}, next_phase};
      PayloadReader frames(*plain, numbered->type);
      while (auto next = frames.next()) {
        if (!*next) break;
        opened.frames.push_back((*next)->frame);
      }
      result.packets.push_back(std::move(opened));
    }
    return result;
  }

  // Everything the client has to send now.
  std::vector<OpenedDatagram> drain(Connection& client, QuicTime now) {
    std::vector<OpenedDatagram> out;
    std::vector<std::uint8_t> buffer(1500);
    for (int i = 0; i < 200; ++i) {
      const std::size_t n = client.poll_transmit(now, buffer);
      if (n == 0) break;
      out.push_back(open(std::span(buffer).first(n)));
    }
    return out;
  }

  // The server's whole first flight in one datagram: its Initial acknowledging ours
  // with the ServerHello, and its Handshake packet with the Finished.
  std::vector<std::uint8_t> server_flight() {
    return coalesce({packet(PacketType::Initial, {AckFrame{0, {{0, 0}}, {}}, crypto(0, kServerHello)}),
                     packet(PacketType::Handshake, {crypto(0, kServerFinished)})});
  }

  // Drives the scripted handshake to completion and confirmation.
  void complete_handshake(Connection& client, QuicTime now) {
    drain(client, now);
    client.handle_datagram(now, server_flight());
    drain(client, now);
    client.handle_datagram(now, packet(PacketType::OneRtt, {HandshakeDoneFrame{}}));
  }

  // Client Initials are opened with the keys of this destination id from now on (the
  // one a Retry gave).
  void use_initial_keys(const ConnectionId& destination) {
    keys_[0] = *initial_keys(destination.view(), Side::Server, kVersionIndexV1);
  }

  static CryptoFrame crypto(std::uint64_t offset, const std::string& text) {
    return CryptoFrame{offset, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}};
  }

 private:
  std::array<std::optional<LevelKeys>, 3> keys_;
  LevelKeys next_keys_ = scripted_keys("application-2", Side::Server);
  std::array<std::uint64_t, 3> next_{0, 0, 0};
  std::array<std::optional<std::uint64_t>, 3> largest_;
};

inline constexpr QuicTime kT0{0};
// When an established connection's tests start: the handshake's delayed ACKs are out.
inline constexpr QuicTime kEstablished = kT0 + 25ms;

// A connection through the scripted handshake, confirmed, with nothing left to send.
struct EstablishedConnection {
  explicit EstablishedConnection(TransportParameters params = ScriptedPeer::good_params(),
                                 TransportSettings settings = {}) {
    client = peer.connect(kT0, params, settings);
    peer.complete_handshake(*client, kT0);
    peer.drain(*client, kEstablished);
  }
  // The server's 1-RTT packet with these frames, and what the client sends back at once.
  std::vector<OpenedDatagram> deliver(std::vector<Frame> frames, QuicTime now = kEstablished) {
    client->handle_datagram(now, peer.packet(PacketType::OneRtt, frames));
    return peer.drain(*client, now);
  }
  ScriptedPeer peer;
  std::unique_ptr<Connection> client;
};

// All frames of one type in a run of datagrams.
template <class T>
std::vector<T> frames_of(const std::vector<OpenedDatagram>& datagrams) {
  std::vector<T> out;
  for (const auto& d : datagrams)
    for (const T& t : d.all<T>()) out.push_back(t);
  return out;
}

}  // namespace kuvo_quic_test
