// The plain UDP socket over loopback: its slots, batched receives, segmented sends,
// the readiness poller, and errors as values.
#include "kuvo-quic/driver/plain_udp_socket.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "kuvo-common/socket/open_socket.h"
#include "tests/lib/run_coro.h"

namespace kuvo_quic {
namespace {

using asio::ip::udp;
using kuvo_test::run_coro;
using kuvo_test::test_io;

// Port 0 lets the kernel pick a free port, so the sockets of one test, or of tests run side by
// side, never compete for a fixed one; peers learn the choice from local_address(). A failed bind
// throws, which ends the test.
udp::socket bound_socket() {
  udp::socket socket(test_io());
  EXPECT_FALSE(kuvo_common::open_socket(socket, udp::v4()));
  socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return socket;
}

// Counts up from `first` and wraps after 255, so the byte at offset 1000 of bytes_of(2500, 0) is
// 1000 mod 256 = 232. Size 0 gives an empty payload.
std::vector<std::uint8_t> bytes_of(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> out(size);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// Receives until `want` datagrams came or the poller said nothing more is coming.
struct Received {
  // Parallel to `meta`: entry i of one belongs to entry i of the other.
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<UdpReceiveMeta> meta;
};

// May return more than `want`, since a batch is kept whole, or fewer once the 100 rounds are spent
// or a poll fails; callers must check the count before indexing. A round that only waits counts
// too.
Received receive(PlainUdpSocket& socket, std::size_t want) {
  Received out;
  auto poller = socket.create_poller();
  // `buffers` are views into `storage`, which must therefore keep its size and outlive the polls.
  std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<UdpReceiveMeta> meta(buffers.size());
  for (int round = 0; round < 100 && out.datagrams.size() < want; ++round) {
    // Two layers: the outer one holds an error, the inner one is empty when nothing is waiting and
    // otherwise gives the number of buffers filled.
    const UdpReceivePoll poll = socket.poll_receive(buffers, meta);
    if (!poll) {
      ADD_FAILURE() << poll.error().message();
      break;
    }
    if (!poll->has_value()) {
      run_coro(poller->readable());
      continue;
    }
    for (std::size_t i = 0; i < **poll; ++i) {
      // Copied out because the next poll writes into the same buffers; `length` cuts the 2048-byte
      // buffer down to the datagram.
      out.datagrams.emplace_back(storage[i].begin(), storage[i].begin() + meta[i].length);
      out.meta.push_back(meta[i]);
    }
  }
  return out;
}

TEST(PlainUdpSocket, SlotsDescribeAPlainOneSegmentSocket) {
  udp::socket raw = bound_socket();
  // Address and descriptor are taken before the move, after which `raw` no longer holds the
  // socket.
  const udp::endpoint bound = raw.local_endpoint();
  const int fd = raw.native_handle();
  PlainUdpSocket socket(std::move(raw));
  EXPECT_EQ(socket.debug_text(), "PlainUdpSocket");
  EXPECT_EQ(socket.max_transmit_segments(), 1u);
  EXPECT_EQ(socket.max_receive_segments(), 1u);
  EXPECT_FALSE(socket.may_fragment());
  ASSERT_TRUE(socket.local_address());
  EXPECT_EQ(*socket.local_address(), bound);
  // The caller's close-on-exec stays.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(PlainUdpSocket, DatagramsArriveWholeInOneBatchedReceiveWithTheirSource) {
  PlainUdpSocket sender(bound_socket());
  PlainUdpSocket receiver(bound_socket());
  // The empty datagram must still count as one, with length 0. Each payload starts with its own
  // index, so a swapped order would show.
  const std::vector<std::size_t> sizes{1200, 1, 1472, 0};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto payload = bytes_of(sizes[i], static_cast<std::uint8_t>(i));
    ASSERT_TRUE(sender.try_send({.destination = *receiver.local_address(), .contents = payload}));
  }
  // Loopback queues them at once, so one wait and one poll take them all.
  EXPECT_FALSE(run_coro(receiver.create_poller()->readable()));
  std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(2048));
  const std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<UdpReceiveMeta> meta(buffers.size());
  const UdpReceivePoll poll = receiver.poll_receive(buffers, meta);
  ASSERT_TRUE(poll && poll->has_value());
  // Stops the test on a short batch, as the loop below reads one buffer and one meta entry per
  // size sent.
  ASSERT_EQ(**poll, sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::vector<std::uint8_t> got(storage[i].begin(), storage[i].begin() + meta[i].length);
    EXPECT_EQ(got, bytes_of(sizes[i], static_cast<std::uint8_t>(i)));
    EXPECT_EQ(meta[i].stride, sizes[i]);
    EXPECT_EQ(meta[i].source, *sender.local_address());
  }
}

TEST(PlainUdpSocket, ASegmentedTransmitGoesAsOneDatagramPerSegment) {
  PlainUdpSocket sender(bound_socket());
  PlainUdpSocket receiver(bound_socket());
  // 2500 bytes in segments of 1000 make datagrams of 1000, 1000 and 500: the last carries the
  // remainder.
  const auto payload = bytes_of(2500, 0);
  ASSERT_TRUE(
      sender.try_send({.destination = *receiver.local_address(), .contents = payload, .segment_size = 1000}));
  const Received got = receive(receiver, 3);
  ASSERT_EQ(got.datagrams.size(), 3u);
  EXPECT_EQ(got.meta[0].length, 1000u);
  EXPECT_EQ(got.meta[2].length, 500u);
  // Byte 1000 is 232 while byte 0 is 0, so sending the first segment twice would be caught.
  EXPECT_EQ(got.datagrams[1].front(), payload[1000]);
}

TEST(PlainUdpSocket, NothingWaitingIsNotReadyAndThePollerWakesOnArrival) {
  PlainUdpSocket sender(bound_socket());
  PlainUdpSocket receiver(bound_socket());
  std::vector<std::uint8_t> storage(2048);
  const std::span<std::uint8_t> buffer(storage);
  std::array<UdpReceiveMeta, 1> meta{};
  const UdpReceivePoll empty = receiver.poll_receive(std::span(&buffer, 1), meta);
  ASSERT_TRUE(empty);
  // An empty queue is a successful poll without a count, not an error.
  EXPECT_FALSE(empty->has_value());

  const auto payload = bytes_of(10, 7);
  ASSERT_TRUE(sender.try_send({.destination = *receiver.local_address(), .contents = payload}));
  // Created after the send, so the wait must also report a datagram that may already be queued.
  auto poller = receiver.create_poller();
  EXPECT_FALSE(run_coro(poller->readable()));
  EXPECT_FALSE(run_coro(sender.create_poller()->writable()));
  const UdpReceivePoll one = receiver.poll_receive(std::span(&buffer, 1), meta);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ(**one, 1u);
}

TEST(PlainUdpSocket, AClosedSocketFailsWithAnErrorValue) {
  // Never opened, so there is no descriptor behind it and each call below has to fail.
  udp::socket raw(test_io());
  PlainUdpSocket socket(std::move(raw));
  const auto payload = bytes_of(10, 0);
  const auto sent = socket.try_send(
      {.destination = udp::endpoint(asio::ip::address_v4::loopback(), 9), .contents = payload});
  ASSERT_FALSE(sent);
  // would_block means "try again later", which would leave a caller waiting on a socket that can
  // never become ready.
  EXPECT_NE(sent.error(), asio::error::would_block);
  std::vector<std::uint8_t> storage(64);
  const std::span<std::uint8_t> buffer(storage);
  std::array<UdpReceiveMeta, 1> meta{};
  EXPECT_FALSE(socket.poll_receive(std::span(&buffer, 1), meta));
  EXPECT_FALSE(socket.local_address());
}

}  // namespace
}  // namespace kuvo_quic
