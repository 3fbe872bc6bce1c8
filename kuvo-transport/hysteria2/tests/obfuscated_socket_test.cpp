// Salamander: the key stream and exact bytes for a fixed salt and password, the round
// trip, short datagrams; and the socket wrapper over a fake inner socket: one datagram
// per send with a fresh salt, receives decoded and compacted, the inner socket's answers
// passed through.
#include "kuvo-transport/hysteria2/obfuscated_socket.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <deque>
#include <numeric>
#include <string_view>

#include "kuvo-common/log_capture.h"
#include "kuvo-transport/hysteria2/salamander.h"

namespace kuvo_transport::hysteria2 {
namespace {

using kuvo_quic::UdpReceiveMeta;
using kuvo_quic::UdpTransmit;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Reads the digits two at a time with no skipping, so the text must be pure hex without spaces. A
// last unpaired digit is dropped, because the loop needs both digits of a pair.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The values wrap at 256: counting(1200, 7) starts at 7, reaches 255 at index 248 and goes on from
// 0 at index 249.
std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t first = 0) {
  std::vector<std::uint8_t> out(size);
  std::iota(out.begin(), out.end(), first);
  return out;
}

const std::vector<std::uint8_t> kPassword = bytes_of("cry me a river");
// These eight bytes also open kDatagram, since the salt travels in clear before the masked packet.
// Changing the salt or the password makes both kKey and kDatagram stale.
constexpr SalamanderSalt kSalt{1, 2, 3, 4, 5, 6, 7, 8};

// BLAKE2b with a 32-byte digest (not BLAKE2b-512 cut short) over password ‖ salt, and
// salt ‖ packet XOR key for the 48 bytes 0..47, from an independent implementation.
constexpr std::string_view kKey = "bd889fd8e2b53c3ef677e0599be1bb89678355d1f838668fb292ec5c89189ca4";
constexpr std::string_view kDatagram =
    "0102030405060708bd899ddbe6b03a39fe7eea5297ecb586779247c2ec2d7098aa8bf647950582bb9da9bdfbc6901a19de5eca72"
    "b7cc95a6";

// The first packet bytes can be checked by hand: 00 ^ bd gives bd and 01 ^ 88 gives 89, the two
// bytes that follow the salt in kDatagram.
TEST(Salamander, FixedSaltAndPasswordGiveKnownBytes) {
  const SalamanderKey key = salamander_key(kPassword, kSalt);
  EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()), from_hex(kKey));
  const auto packet = counting(48);
  // The output has to hold the 8 salt bytes and the 48 packet bytes.
  std::vector<std::uint8_t> out(56);
  salamander_seal(kPassword, kSalt, packet, out);
  EXPECT_EQ(out, from_hex(kDatagram));
  // The key stream wraps: byte 40 goes with K[8].
  EXPECT_EQ(out[8 + 40], packet[40] ^ key[8]);
}

TEST(Salamander, OpenReversesSealAndAnotherPasswordDoesNot) {
  const auto datagram = from_hex(kDatagram);
  std::vector<std::uint8_t> out(48);
  ASSERT_EQ(salamander_open(kPassword, datagram, out), 48u);
  EXPECT_EQ(out, counting(48));
  // Same length, last letter changed. Opening still reports 48, because the result speaks only of
  // sizes; a wrong key shows only in the bytes that come out.
  ASSERT_EQ(salamander_open(bytes_of("cry me a rivet"), datagram, out), 48u);
  EXPECT_NE(out, counting(48));
}

// The shortest datagram that opens is 16 bytes, the salt and 8 bytes of packet. Room is measured
// against the packet without its salt: 1208 bytes need 1200, so 1199 is refused.
TEST(Salamander, LengthLimits) {
  struct Case {
    std::size_t size;
    std::size_t room;
    std::expected<std::size_t, SalamanderError> result;
  };
  for (const Case& c : {Case{15, 64, std::unexpected(SalamanderError::TooShort)}, Case{16, 64, 8},
                        Case{0, 64, std::unexpected(SalamanderError::TooShort)},
                        Case{1208, 1199, std::unexpected(SalamanderError::NoRoom)}, Case{1208, 1200, 1200}}) {
    SCOPED_TRACE(c.size);
    // The content is arbitrary filler, as the sizes alone decide each of these results.
    std::vector<std::uint8_t> datagram(c.size, 0x5a);
    std::vector<std::uint8_t> out(c.room);
    EXPECT_EQ(salamander_open(kPassword, datagram, out), c.result);
  }
}

// An inner socket that keeps what it was handed and hands out what a test queued.
class FakeSocket final : public kuvo_quic::UdpSocketInterface {
 public:
  // The bytes of each accepted send, copied so that a test can open them after the wrapper has
  // returned. Entry n belongs to entry n of transmits.
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<UdpTransmit> transmits;
  std::deque<std::vector<std::uint8_t>> incoming;
  // While one of these two errors is set, the matching call fails with it on each use; a
  // default-constructed code means no error.
  asio::error_code send_error;
  asio::error_code receive_error;

  std::string debug_text() const override { return "Fake"; }
  // No test here waits for the socket to become writable, so there is no poller to hand out.
  std::unique_ptr<kuvo_quic::UdpPoller> create_poller() override { return nullptr; }
  std::expected<void, asio::error_code> try_send(const UdpTransmit& transmit) override {
    // Checked before anything is recorded, so a refused send leaves no trace in sent or transmits.
    if (send_error) return std::unexpected(send_error);
    sent.emplace_back(transmit.contents.begin(), transmit.contents.end());
    transmits.push_back(transmit);
    return {};
  }
  // Three outcomes: an error, an empty optional when nothing is queued, or the number of slots
  // filled. A set error wins over queued datagrams, which stay in the queue.
  kuvo_quic::UdpReceivePoll poll_receive(std::span<const std::span<std::uint8_t>> buffers,
                                         std::span<UdpReceiveMeta> meta) override {
    if (receive_error) return std::unexpected(receive_error);
    if (incoming.empty()) return std::nullopt;
    std::size_t n = 0;
    // One datagram goes into each buffer until either side runs out. Nothing checks the sizes:
    // each buffer must hold its whole datagram, and meta needs an entry for each slot filled.
    for (; n < buffers.size() && !incoming.empty(); ++n) {
      std::copy(incoming.front().begin(), incoming.front().end(), buffers[n].begin());
      // The port carries the slot number, 4000 for the first, so a test can tell which metadata
      // the wrapper moved when it closed a gap.
      meta[n] = {.source = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 4000 + n),
                 .length = incoming.front().size(),
                 .stride = incoming.front().size(),
                 .ecn = std::nullopt,
                 .destination = std::nullopt};
      incoming.pop_front();
    }
    return n;
  }
  std::expected<asio::ip::udp::endpoint, asio::error_code> local_address() const override {
    return asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 5555);
  }
  // Unlike the 1 that the wrapper reports, so a delegated answer would show in
  // SlotsOwnAndDelegated.
  std::size_t max_transmit_segments() const override { return 64; }
  std::size_t max_receive_segments() const override { return 64; }
  bool may_fragment() const override { return false; }
};

// The order of the members matters: socket is initialised from inner, so inner has to be declared
// first. The pointer is shared so that a test can still script and inspect the fake behind the
// wrapper.
struct Wrapped {
  std::shared_ptr<FakeSocket> inner = std::make_shared<FakeSocket>();
  ObfuscatedSocket socket{inner, kPassword};
};

// Builds what a node would send, with the fixed salt; the receiver takes the salt from the
// datagram itself, so it needn't be fresh.
std::vector<std::uint8_t> sealed(const std::vector<std::uint8_t>& packet) {
  std::vector<std::uint8_t> out(packet.size() + 8);
  salamander_seal(kPassword, kSalt, packet, out);
  return out;
}

// The two segment counts are the wrapper's own, because each datagram needs its own salt; the port
// and the fragmentation answer come from the fake.
TEST(ObfuscatedSocket, SlotsOwnAndDelegated) {
  Wrapped w;
  EXPECT_EQ(w.socket.debug_text(), "ObfuscatedSocket");
  EXPECT_EQ(w.socket.max_transmit_segments(), 1u);
  EXPECT_EQ(w.socket.max_receive_segments(), 1u);
  EXPECT_EQ(w.socket.local_address()->port(), 5555);
  EXPECT_FALSE(w.socket.may_fragment());
}

TEST(ObfuscatedSocket, EachSendCarriesAFreshSaltAndDecodes) {
  Wrapped w;
  const auto packet = counting(1200, 7);
  const UdpTransmit transmit{.destination = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 443),
                             .contents = packet,
                             .segment_size = 1200};
  ASSERT_TRUE(w.socket.try_send(transmit));
  ASSERT_TRUE(w.socket.try_send(transmit));
  ASSERT_EQ(w.inner->sent.size(), 2u);
  EXPECT_EQ(w.inner->sent[0].size(), 1208u);
  // The same packet is sent twice, so a reused salt would give two identical datagrams.
  EXPECT_NE(std::vector(w.inner->sent[0].begin(), w.inner->sent[0].begin() + 8),
            std::vector(w.inner->sent[1].begin(), w.inner->sent[1].begin() + 8));
  EXPECT_EQ(w.inner->transmits[0].destination.port(), 443);
  EXPECT_EQ(w.inner->transmits[0].segment_size, 1200u);
  for (const auto& datagram : w.inner->sent) {
    std::vector<std::uint8_t> out(1200);
    ASSERT_EQ(salamander_open(kPassword, datagram, out), 1200u);
    EXPECT_EQ(out, packet);
  }
  w.inner->send_error = asio::error::would_block;
  EXPECT_EQ(w.socket.try_send(transmit).error(), asio::error::would_block);
}

TEST(ObfuscatedSocket, ReceivesAreDecodedAndShortOnesLeaveNoGap) {
  Wrapped w;
  kuvo_common::LogCapture log;
  // The 15-byte datagram is one under the minimum, and the last one is exactly at it: 8 bytes of
  // packet sealed into 16.
  w.inner->incoming = {std::vector<std::uint8_t>(15, 1), sealed(counting(100, 3)), sealed(counting(8, 9))};
  std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<UdpReceiveMeta> meta(4);
  const auto polled = w.socket.poll_receive(buffers, meta);
  ASSERT_TRUE(polled && *polled);
  ASSERT_EQ(**polled, 2u);
  EXPECT_EQ(meta[0].length, 100u);
  EXPECT_EQ(meta[0].stride, 100u);
  // Port 4001 shows that the source moved down along with the bytes: the datagram arrived in slot
  // 1 and is handed on in slot 0. Its length and stride drop from 108 to 100.
  EXPECT_EQ(meta[0].source.port(), 4001);
  EXPECT_EQ(std::vector(storage[0].begin(), storage[0].begin() + 100), counting(100, 3));
  EXPECT_EQ(meta[1].length, 8u);
  EXPECT_EQ(meta[1].source.port(), 4002);
  EXPECT_EQ(std::vector(storage[1].begin(), storage[1].begin() + 8), counting(8, 9));
  // Only the dropped datagram is logged, with its full size as received. The capture has to exist
  // before the poll to catch that line.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kuvo_common::LogLevel::Trace);
  EXPECT_EQ(lines[0].target, "kuvo_transport::hysteria2::transport");
  EXPECT_EQ(lines[0].message, "hysteria2: датаграмма 15 Б не разобралась");
}

TEST(ObfuscatedSocket, OnlyShortDatagramsGiveReadyWithNone) {
  Wrapped w;
  w.inner->incoming = {std::vector<std::uint8_t>(3, 1)};
  std::vector<std::uint8_t> storage(2048);
  const std::span<std::uint8_t> buffer(storage);
  UdpReceiveMeta meta;
  const auto polled = w.socket.poll_receive({&buffer, 1}, {&meta, 1});
  // Both layers are checked: a count of zero means that datagrams were taken and dropped, which
  // differs from the empty optional of an idle socket.
  ASSERT_TRUE(polled && *polled);
  EXPECT_EQ(**polled, 0u);
}

TEST(ObfuscatedSocket, NothingWaitingAndErrorsPassThrough) {
  Wrapped w;
  std::vector<std::uint8_t> storage(2048);
  const std::span<std::uint8_t> buffer(storage);
  UdpReceiveMeta meta;
  const auto idle = w.socket.poll_receive({&buffer, 1}, {&meta, 1});
  // The outer value is there and the inner one is empty, so an idle socket isn't reported as an
  // error.
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  w.inner->receive_error = asio::error::connection_refused;
  EXPECT_EQ(w.socket.poll_receive({&buffer, 1}, {&meta, 1}).error(), asio::error::connection_refused);
}

}  // namespace
}  // namespace kuvo_transport::hysteria2
