/*
 * Runs TunDevice over a socket pair instead of a real TUN, so no root rights are needed. The test
 * plays the kernel on theirs while the device works on ours, and each test drives its own
 * io_context by hand, which fixes the order of reads, writes and readiness.
 */
#include "kuvo-tun/device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace kuvo_tun {
namespace {

// A SOCK_SEQPACKET pair keeps message boundaries and can carry empty messages, like
// the TUN descriptor: one read is one packet.
struct PacketPair {
  // The destructor closes only theirs; ours is handed to open_tun_device and left alone here.
  int ours = -1, theirs = -1;
  PacketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~PacketPair() {
    if (theirs >= 0) ::close(theirs);
  }
};

TEST(TunDevice, KeepsOtherFlagsAndAddsNonBlocking) {
  asio::io_context io;
  PacketPair pair;
  // F_SETFL replaces all the status flags it can change at once, so an open that set O_NONBLOCK
  // alone would lose O_APPEND.
  ASSERT_EQ(::fcntl(pair.ours, F_SETFL, O_NONBLOCK | O_APPEND), 0);
  auto device = open_tun_device(io.get_executor(), pair.ours);
  ASSERT_TRUE(device.has_value());
  const int flags = ::fcntl(pair.ours, F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(flags & O_APPEND);

  EXPECT_FALSE(open_tun_device(io.get_executor(), 1 << 20).has_value());  // not an open descriptor
}

TEST(TunDevice, EmptyPacketIsNotTheEndAndWritesAreWholePackets) {
  asio::io_context io;
  PacketPair pair;
  auto device = open_tun_device(io.get_executor(), pair.ours);
  ASSERT_TRUE(device.has_value());
  std::vector<std::uint8_t> buffer(kTunReadSize);

  auto nothing = (*device)->try_read(buffer);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().kind(), kuvo_common::IoErrorKind::WouldBlock);

  bool readable = false;
  (*device)->on_readable([&] { readable = true; });
  io.run_for(std::chrono::milliseconds(20));  // the watch now waits for readiness
  EXPECT_FALSE(readable);
  ASSERT_EQ(::send(pair.theirs, "", 0, 0), 0);
  ASSERT_EQ(::send(pair.theirs, "abc", 3, 0), 3);
  ASSERT_EQ(::send(pair.theirs, "de", 2, 0), 2);
  io.restart();
  // run returns once no work is left, so the watch has to end after it fires; one that stayed
  // armed would hang the test.
  io.run();
  ASSERT_TRUE(readable);
  std::vector<std::size_t> lengths;
  // The loop tests whether a result is there, not its value: the empty packet reads as 0 and must
  // not end it, only the final error does.
  for (auto n = (*device)->try_read(buffer); n; n = (*device)->try_read(buffer)) lengths.push_back(*n);
  EXPECT_EQ(lengths, (std::vector<std::size_t>{0, 3, 2}));

  const std::uint8_t packet[] = {0x45, 1, 2, 3, 4};
  auto written = asio::co_spawn(io, (*device)->write(packet), asio::use_future);
  // The last run ended for want of work and left the context stopped; without restart the next run
  // would return at once and the write would not start.
  io.restart();
  io.run();
  ASSERT_TRUE(written.get().has_value());
  char got[16];
  EXPECT_EQ(::recv(pair.theirs, got, sizeof got, 0), 5);
}

// A packet built outside the stack carries an all-zero virtio-net header exactly when
// the device was opened with offload, whether written at once or after waiting.
TEST(TunDevice, BarePacketsGetAZeroHeaderOnlyOnAnOffloadingDevice) {
  const std::uint8_t packet[] = {0x45, 1, 2, 3, 4};
  for (const bool vnet : {false, true}) {
    SCOPED_TRACE(vnet);
    asio::io_context io;
    PacketPair pair;
    auto device = open_tun_device(io.get_executor(), pair.ours, vnet);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ((*device)->vnet_header(), vnet);
    ASSERT_TRUE((*device)->try_write_ip(packet).has_value());
    auto written = asio::co_spawn(io, (*device)->write_ip(packet), asio::use_future);
    io.run();
    ASSERT_TRUE(written.get().has_value());
    std::vector<std::uint8_t> expected(vnet ? kTunVnetHeaderSize : 0, 0);
    expected.insert(expected.end(), std::begin(packet), std::end(packet));
    for (int i = 0; i < 2; ++i) {
      std::vector<std::uint8_t> got(64);
      // One recv takes one message, so a header sent separately from its packet would fail the
      // comparison.
      const ssize_t n = ::recv(pair.theirs, got.data(), got.size(), 0);
      ASSERT_GE(n, 0);
      got.resize(static_cast<std::size_t>(n));
      EXPECT_EQ(got, expected);
    }
  }
}

}  // namespace
}  // namespace kuvo_tun
