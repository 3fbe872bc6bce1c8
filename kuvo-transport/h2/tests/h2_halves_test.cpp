/*
 * Exercises H2ReadHalf and H2WriteHalf without a connection, by giving each a scripted port and
 * checking what it asks of that port. A test queues chunks, errors or capacity changes in a fake
 * it shares with the half, polls by hand, then compares the results with the releases, recycled
 * buffers and payloads the fake recorded. Results have two layers: the outer is empty while the
 * half is not ready, the inner holds a byte count or an error.
 */
#include <gtest/gtest.h>

#include <deque>
#include <numeric>

#include "kuvo-transport/h2/h2_read_half.h"
#include "kuvo-transport/h2/h2_write_half.h"

namespace kuvo_transport {
namespace {

using kuvo_common::IoErrorKind;
using Bytes = std::vector<std::uint8_t>;

const Waker kNoWaker = [] {};

// The HTTP/2 side of one stream, scripted: events handed out in order (nullopt entries
// read as "not ready"), every credit release recorded.
struct FakeRecv final : H2RecvPort {
  std::deque<std::optional<Event>> events;
  std::vector<std::size_t> releases;
  int polls = 0;

  // A nullopt entry is consumed like any other, so it ends one round of pulling and the next poll
  // moves on to the entry after it.
  std::optional<Event> poll_data(const Waker&) override {
    ++polls;
    if (events.empty()) return std::nullopt;
    auto e = std::move(events.front());
    events.pop_front();
    return e;
  }
  std::expected<void, H2Error> release_capacity(std::size_t n) override {
    releases.push_back(n);
    return {};
  }
  std::size_t released() const { return std::accumulate(releases.begin(), releases.end(), std::size_t{0}); }
  std::vector<Bytes> recycled;
  void recycle(Bytes bytes) override { recycled.push_back(std::move(bytes)); }
};

struct FakeSend final : H2SendPort {
  std::size_t window = 1 << 20;
  std::deque<CapacityEvent> changes;
  std::vector<std::pair<Bytes, bool>> sent;

  std::size_t capacity() const override { return window; }
  std::optional<CapacityEvent> poll_capacity(const Waker&) override {
    if (changes.empty()) return std::nullopt;
    auto c = changes.front();
    changes.pop_front();
    // A grant replaces the window instead of adding to it: after 0 and then 1200, capacity() reads
    // 1200.
    if (auto* k = std::get_if<std::size_t>(&c)) window = *k;
    return c;
  }
  std::expected<void, H2Error> send_data(std::vector<std::uint8_t> payload, bool end) override {
    // Clamped because the subtraction is unsigned: an oversized payload leaves 0 instead of
    // wrapping round.
    window -= std::min(window, payload.size());
    sent.emplace_back(std::move(payload), end);
    return {};
  }
};

// Gives back only the result, as the buffer dies here; tests that check contents bring their own.
Poll<std::size_t> read(H2ReadHalf& half, std::size_t room) {
  Bytes buf(room);
  return half.poll_read(buf, kNoWaker);
}

// The 40000 bytes come out as 16384 + 16384 + 7232, but their credit is a single release, and
// released_ahead is back at 0 once the reader has caught up.
TEST(H2ReadHalf, CreditsAChunkOnArrivalAndNotAgainWhenRead) {
  auto recv = std::make_shared<FakeRecv>();
  recv->events.push_back(Bytes(40000, 1));
  H2ReadHalf half(recv);
  for (std::size_t expected : {16384u, 16384u, 7232u}) EXPECT_EQ(read(half, 16384).value().value(), expected);
  EXPECT_EQ(recv->releases, std::vector<std::size_t>{40000});
  EXPECT_EQ(half.released_ahead(), 0u);
  EXPECT_FALSE(read(half, 16384).has_value());
}

// The storage of a chunk goes back to the port for reuse once the reader has taken all
// of it, and not before: a chunk read in part still holds the rest.
TEST(H2ReadHalf, HandsBackAChunkOnlyOnceItIsFinished) {
  auto recv = std::make_shared<FakeRecv>();
  Bytes chunk(100, 7);
  // Moving a vector keeps its allocation, so this address later proves that the same buffer came
  // back and not a copy.
  const std::uint8_t* storage = chunk.data();
  recv->events.push_back(std::move(chunk));
  recv->events.push_back(Bytes(10, 8));
  H2ReadHalf half(recv);
  EXPECT_EQ(read(half, 60).value().value(), 60u);
  EXPECT_TRUE(recv->recycled.empty());
  Bytes buf(100);
  // There is room for 100, yet 40 come back: a read stops at the end of a chunk even when another
  // follows.
  EXPECT_EQ(half.poll_read(buf, kNoWaker).value().value(), 40u);
  EXPECT_EQ(buf[39], 7);
  ASSERT_EQ(recv->recycled.size(), 1u);
  EXPECT_EQ(recv->recycled[0].data(), storage);
  EXPECT_EQ(half.poll_read(buf, kNoWaker).value().value(), 10u);
  EXPECT_EQ(buf[0], 8);
  EXPECT_EQ(recv->recycled.size(), 2u);
}

TEST(H2ReadHalf, PastTheEarlyCapCreditFollowsFinishedChunks) {
  auto recv = std::make_shared<FakeRecv>();
  recv->events.push_back(Bytes(1048000, 2));
  recv->events.push_back(Bytes(1000, 3));  // arrives with 576 bytes left under the cap
  recv->events.push_back(std::nullopt);
  H2ReadHalf half(recv);
  // With no room to copy into, this read only refills. The first chunk is credited in full, the
  // second for 576 of its 1000 bytes, which reaches the cap of 1048576 and leaves 424 owed.
  EXPECT_EQ(read(half, 0).value().value(), 0u);
  EXPECT_EQ(recv->releases, (std::vector<std::size_t>{1048000, 576}));
  EXPECT_EQ(half.released_ahead(), kEarlyCreditCap);

  EXPECT_EQ(read(half, 2000000).value().value(), 1048000u);  // one chunk per call
  EXPECT_EQ(recv->releases.size(), 2u);
  // The late chunk read in two goes: the rest of its credit once, when it is finished.
  EXPECT_EQ(read(half, 600).value().value(), 600u);
  EXPECT_EQ(recv->releases.size(), 2u);
  EXPECT_EQ(read(half, 600).value().value(), 400u);
  EXPECT_EQ(recv->releases, (std::vector<std::size_t>{1048000, 576, 424}));
}

// The first chunk alone puts 1048577 bytes in the queue, and each one-byte read takes one off.
// Fullness is judged before a pull, without regard to the size of what arrives, so the queue may
// overshoot: 1048575 queued still admits 10 more.
TEST(H2ReadHalf, StopsPullingWhileTheQueueIsFull) {
  auto recv = std::make_shared<FakeRecv>();
  recv->events.push_back(Bytes(1048577, 4));
  recv->events.push_back(Bytes(10, 5));
  H2ReadHalf half(recv);
  EXPECT_EQ(read(half, 1).value().value(), 1u);
  EXPECT_EQ(read(half, 1).value().value(), 1u);
  EXPECT_EQ(recv->polls, 1);  // 1,048,576 queued: still no poll
  EXPECT_EQ(read(half, 1).value().value(), 1u);
  EXPECT_EQ(recv->polls, 2);  // 1,048,575: it pulls again
  EXPECT_EQ(half.buffered(), 1048574u + 10u);
}

TEST(H2ReadHalf, EndsAndFailures) {
  struct Case {
    const char* name;
    H2Error error;
    IoErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"reset CANCEL", H2Error::reset(kH2Cancel), IoErrorKind::ConnectionAborted, "HTTP/2: поток закрыт"},
      {"GOAWAY NO_ERROR", H2Error::go_away(kH2NoError), IoErrorKind::ConnectionAborted,
       "HTTP/2: поток закрыт"},
      {"REFUSED_STREAM", H2Error::reset(kH2RefusedStream), IoErrorKind::ConnectionRefused,
       "HTTP/2: поток отвергнут"},
      {"other code", H2Error::reset(kH2ProtocolError), IoErrorKind::Other, "HTTP/2: PROTOCOL_ERROR"},
      {"misuse", H2Error::user("stream closed"), IoErrorKind::Other, "HTTP/2: stream closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recv = std::make_shared<FakeRecv>();
    recv->events.push_back(Bytes(100, 1));
    recv->events.push_back(c.error);
    H2ReadHalf half(recv);
    // The failure met while refilling beats the chunk queued before it.
    auto r = read(half, 10);
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().kind(), c.kind);
    EXPECT_EQ(r->error().text(), c.text);
  }

  auto recv = std::make_shared<FakeRecv>();
  recv->events.push_back(Bytes{});  // dropped
  recv->events.push_back(H2RecvPort::EndOfStream{});
  H2ReadHalf half(recv);
  EXPECT_EQ(read(half, 10).value().value(), 0u);
  // The end is remembered: the script is empty by now and a fresh poll would say not ready, yet
  // the read gives 0 again.
  EXPECT_EQ(read(half, 10).value().value(), 0u);
  EXPECT_TRUE(recv->releases.empty());
}

TEST(H2WriteHalf, WritesWithinCapacity) {
  auto send = std::make_shared<FakeSend>();
  H2WriteHalf half(send);
  EXPECT_EQ(half.poll_write({}, kNoWaker).value().value(), 0u);
  EXPECT_TRUE(send->sent.empty());

  // The window is 1048576 here, so it is the limit of 16384 per write that cuts this one; the
  // caller has to offer the other 3616 bytes again.
  EXPECT_EQ(half.poll_write(Bytes(20000, 1), kNoWaker).value().value(), 16384u);
  ASSERT_EQ(send->sent.size(), 1u);
  EXPECT_EQ(send->sent[0].first.size(), 16384u);
  EXPECT_FALSE(send->sent[0].second);

  // No capacity: not ready, then exactly what the peer grants.
  send->window = 0;
  EXPECT_FALSE(half.poll_write(Bytes(5000, 2), kNoWaker).has_value());
  send->changes.push_back(std::size_t{0});
  send->changes.push_back(std::size_t{1200});
  // The grant of 0 does not complete the write: the half polls on within the same call and takes
  // 1200 of the 5000 bytes.
  EXPECT_EQ(half.poll_write(Bytes(5000, 2), kNoWaker).value().value(), 1200u);
  EXPECT_EQ(send->sent.back().first.size(), 1200u);

  send->window = 0;
  send->changes.push_back(H2SendPort::NotSendable{});
  auto gone = half.poll_write(Bytes(10, 3), kNoWaker);
  ASSERT_TRUE(gone && !*gone);
  EXPECT_EQ(gone->error().kind(), IoErrorKind::BrokenPipe);
}

// The end travels as an empty payload with the end flag set. A second shutdown succeeds without
// sending, and a later write fails before it reaches the port.
TEST(H2WriteHalf, ShutdownSendsTheEndOnce) {
  auto send = std::make_shared<FakeSend>();
  H2WriteHalf half(send);
  EXPECT_TRUE(half.poll_shutdown(kNoWaker).value().has_value());
  EXPECT_TRUE(half.poll_shutdown(kNoWaker).value().has_value());
  ASSERT_EQ(send->sent.size(), 1u);
  EXPECT_TRUE(send->sent[0].first.empty());
  EXPECT_TRUE(send->sent[0].second);
  auto after = half.poll_write(Bytes(10, 1), kNoWaker);
  ASSERT_TRUE(after && !*after);
  EXPECT_EQ(after->error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(send->sent.size(), 1u);
}

}  // namespace
}  // namespace kuvo_transport
