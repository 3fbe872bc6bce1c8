/*
 * Plays the stack's part by hand to check the flow side of the packet path. The UDP test sends
 * through a reply handle and reads the datagrams back from its channel. The TCP tests build a
 * connection with ConnFixture, then feed it chunks, take its commands and change the permits and
 * room flag it shares with them. Coroutines run on a small runtime: block_on for calls that can
 * finish at once, spawn for those that must first wait for the test.
 */
#include "kuvo-tun/packet_path.h"

#include <gtest/gtest.h>

#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task.h"

namespace kuvo_tun {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
namespace rt = kuvo_common::runtime;

const SocketAddr kClient{IpAddr::v4(172, 25, 213, 1), 40000};
const SocketAddr kServer{IpAddr::v4(10, 1, 1, 1), 5000};

TEST(UdpReplies, PortZeroSourceBecomesTheSessionDestination) {
  auto [tx, rx] = rt::channel<TunReplyDatagram>(1);
  const TunUdpReply reply{kClient, kServer, tx};
  EXPECT_TRUE(send_udp_reply(reply, {IpAddr::v4(9, 9, 9, 9), 0}, Bytes{1, 2}));
  EXPECT_TRUE(send_udp_reply(reply, {IpAddr::v4(9, 9, 9, 9), 7}, Bytes{3}));  // full: lost, still true
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source, kServer);
  EXPECT_EQ(first->destination, kClient);
  EXPECT_EQ(first->payload, (Bytes{1, 2}));
  EXPECT_FALSE(first->refuse);
  EXPECT_FALSE(rx.try_recv());

  // Both receives above left the one-slot channel empty, so the refusal has room.
  send_udp_refusal(reply);
  auto refusal = rx.try_recv();
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->refuse);
  EXPECT_EQ(refusal->source, kServer);
  EXPECT_EQ(refusal->destination, kClient);

  { auto gone = std::move(rx); }
  // Destroying the receiver closes the channel. That makes the send return false, while a full
  // channel above still gave true.
  EXPECT_FALSE(send_udp_reply(reply, kServer, Bytes{1}));
}

// Keeps the ends opposite the connection: data feeds its reads and commands receives its writes.
// shared and room are the same objects the connection holds, so a change made on either side is
// seen by the other.
struct ConnFixture {
  rt::Sender<Bytes> data;
  std::shared_ptr<TcpConnShared> shared = std::make_shared<TcpConnShared>();
  std::shared_ptr<rt::Notify> room = std::make_shared<rt::Notify>();
  rt::Receiver<TunTcpCommand> commands;
  std::unique_ptr<TunTcpConn> conn;

  static ConnFixture make() {
    auto [data_tx, data_rx] = rt::channel<Bytes>(kTcpDataCapacity);
    auto [cmd_tx, cmd_rx] = rt::channel<TunTcpCommand>(kTcpCommandCapacity);
    // The values follow the field order. The empty braces override the default initializers and
    // leave shared and room null, so both must be set before conn copies them.
    ConnFixture f{std::move(data_tx), {}, {}, std::move(cmd_rx), nullptr};
    f.shared = std::make_shared<TcpConnShared>();
    f.room = std::make_shared<rt::Notify>();
    f.conn = std::make_unique<TunTcpConn>(kClient, kServer, std::move(data_rx), f.shared, f.room,
                                          std::move(cmd_tx), 7);
    return f;
  }
};

TEST(TunTcpConn, FifthWriteWaitsForAPermitAndFailsOnceTheConnectionIsGone) {
  auto runtime = rt::Runtime::create(1);
  ASSERT_TRUE(runtime);
  auto f = ConnFixture::make();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE((*runtime)->block_on(f.conn->write_chunk(TcpChunk(10, 1))));
  // Spawned because block_on would hang here: the four writes used up the permits, and only this
  // test can add another.
  auto fifth = (*runtime)->spawn(f.conn->write_chunk(TcpChunk(3, 5)));
  for (int i = 0; i < 4; ++i) {
    auto command = f.commands.try_recv();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->kind, TcpCommandKind::Data);
    EXPECT_EQ(command->id, 7u);
  }
  // Emptying the command channel gives back no permit, so free space there is not enough to let a
  // write through.
  EXPECT_FALSE(f.commands.try_recv());  // the fifth waits for a permit
  f.shared->permits.add_permits(1);     // the stack took a chunk whole
  EXPECT_TRUE((*runtime)->block_on(fifth.join()).value());
  EXPECT_EQ(f.commands.try_recv()->chunk, TcpChunk(3, 5));

  // Closing the permits makes a write return false instead of waiting for a permit that will not
  // come.
  f.shared->permits.close();  // the connection was removed
  EXPECT_FALSE((*runtime)->block_on(f.conn->write_chunk(TcpChunk(1))));
}

TEST(TunTcpConn, ReadClearsTheRoomFlagAndWakesTheStackOnce) {
  auto runtime = rt::Runtime::create(1);
  ASSERT_TRUE(runtime);
  auto f = ConnFixture::make();
  ASSERT_TRUE(f.data.try_send(Bytes{1}));
  ASSERT_TRUE(f.data.try_send(Bytes{2}));
  f.shared->room.store(true);
  EXPECT_EQ((*runtime)->block_on(f.conn->read_chunk()), Bytes{1});
  EXPECT_FALSE(f.shared->room.load());
  (*runtime)->block_on(f.room->notified());  // the kept notification
  EXPECT_EQ((*runtime)->block_on(f.conn->read_chunk()), Bytes{2});
  // Closing the sender is how the end of data reaches the reader, and repeated reads must keep
  // reporting it.
  f.data.close();
  EXPECT_EQ((*runtime)->block_on(f.conn->read_chunk()), std::nullopt);
  EXPECT_EQ((*runtime)->block_on(f.conn->read_chunk()), std::nullopt);
}

TEST(TunTcpConn, ReadChunksTakesWhatWaitsUpToTheLimitInOrderAndThenTheEnd) {
  auto runtime = rt::Runtime::create(1);
  ASSERT_TRUE(runtime);
  auto f = ConnFixture::make();
  for (std::uint8_t i = 1; i <= 4; ++i) ASSERT_TRUE(f.data.try_send(Bytes{i}));
  f.shared->room.store(true);  // the stack found the channel full
  std::vector<Bytes> chunks;
  (*runtime)->block_on(f.conn->read_chunks(chunks, 3));
  EXPECT_EQ(chunks, (std::vector<Bytes>{{1}, {2}, {3}}));
  EXPECT_FALSE(f.shared->room.load());
  (*runtime)->block_on(f.room->notified());  // the stack was told there is room

  // Appends; takes what is there without waiting for more.
  (*runtime)->block_on(f.conn->read_chunks(chunks, 4));
  EXPECT_EQ(chunks, (std::vector<Bytes>{{1}, {2}, {3}, {4}}));

  // Waits for the first chunk when none is there.
  chunks.clear();
  // The connection and vector are parameters, not captures: the lambda object is gone after this
  // statement, while parameters live in the coroutine's frame.
  auto waiting = (*runtime)->spawn([](TunTcpConn& conn, std::vector<Bytes>& out) -> asio::awaitable<void> {
    co_await conn.read_chunks(out, 4);
  }(*f.conn, chunks));
  ASSERT_TRUE(f.data.try_send(Bytes{5, 5}));
  // The task writes to chunks, so the test must not look at it before the join.
  ASSERT_TRUE((*runtime)->block_on(waiting.join()));
  EXPECT_EQ(chunks, (std::vector<Bytes>{{5, 5}}));

  // A chunk queued before the end still comes; then nothing, again and again.
  ASSERT_TRUE(f.data.try_send(Bytes{6}));
  f.data.close();
  chunks.clear();
  (*runtime)->block_on(f.conn->read_chunks(chunks, 4));
  EXPECT_EQ(chunks, (std::vector<Bytes>{{6}}));
  chunks.clear();
  (*runtime)->block_on(f.conn->read_chunks(chunks, 4));
  (*runtime)->block_on(f.conn->read_chunks(chunks, 4));
  EXPECT_TRUE(chunks.empty());
}

}  // namespace
}  // namespace kuvo_tun
