// Streams on an established connection against the scripted peer: stream limits,
// credit both ways, FIN, RESET_STREAM and STOP_SENDING, and streams nobody takes.
#include <gtest/gtest.h>

#include <numeric>

#include "kuvo-quic/tests/scripted_peer.h"

namespace kuvo_quic_test {
namespace {

// The bytes count up and wrap after 255. Data put back together in the wrong order shows up in a
// comparison unless it is shifted by a multiple of 256.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

// Takes the highest end offset instead of adding up lengths, so a range sent twice counts once. A
// gap would go unnoticed, and the result is 0 if the stream sent nothing.
std::uint64_t stream_bytes(const std::vector<OpenedDatagram>& sent, std::uint64_t id) {
  std::uint64_t end = 0;
  for (const auto& f : frames_of<StreamFrame>(sent))
    if (f.stream_id == id) end = std::max<std::uint64_t>(end, f.offset + f.data.size());
  return end;
}

TEST(ConnectionStreams, OpenWaitsForMaxStreamsAndSaysItIsBlocked) {
  TransportParameters params = ScriptedPeer::good_params();
  params.initial_max_streams_bidi = 2;
  EstablishedConnection c(params);
  // Bidirectional streams opened by the client have ids in steps of four: 0, 4, 8.
  EXPECT_EQ(c.client->open_bi(), 0u);
  EXPECT_EQ(c.client->open_bi(), 4u);
  auto third = c.client->open_bi();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, StreamErrorKind::Blocked);
  auto blocked = frames_of<StreamsBlockedFrame>(c.peer.drain(*c.client, kEstablished));
  ASSERT_EQ(blocked.size(), 1u);
  // The frame reports the limit that stopped us, 2, not the number of streams wanted.
  EXPECT_EQ(blocked[0], (StreamsBlockedFrame{true, 2}));
  // The limit is a running total, so 3 allows exactly one more stream after the two already
  // opened.
  c.deliver({MaxStreamsFrame{true, 3}});
  EXPECT_EQ(c.client->open_bi(), 8u);
}

TEST(ConnectionStreams, NeverSendsPastTheStreamOrConnectionCredit) {
  struct Case {
    const char* name;
    std::uint64_t stream_credit;
    std::uint64_t connection_credit;
    std::uint64_t expected;
  };
  // Each case leaves the other credit at 1 << 20, far above the 10000 bytes written, so only the
  // named one can stop the client. The data is also smaller than the initial congestion window,
  // which therefore does not interfere.
  const Case cases[] = {
      {"stream credit", 3000, 1 << 20, 3000},
      {"connection credit", 1 << 20, 2500, 2500},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TransportParameters params = ScriptedPeer::good_params();
    params.initial_max_stream_data_bidi_remote = k.stream_credit;
    params.initial_max_data = k.connection_credit;
    EstablishedConnection c(params);
    const auto id = *c.client->open_bi();
    const auto data = pattern(10000);
    // `write` takes all 10000 bytes whatever the credit is; credit limits only what is sent, and
    // the rest stays buffered.
    ASSERT_EQ(*c.client->write(id, data), data.size());
    auto sent = c.peer.drain(*c.client, kEstablished);
    EXPECT_EQ(stream_bytes(sent, id), k.expected);
    // The peer is told why nothing more comes.
    EXPECT_EQ(frames_of<StreamDataBlockedFrame>(sent).size() + frames_of<DataBlockedFrame>(sent).size(), 1u);
    // More credit, more data: exactly up to it.
    sent = c.deliver({MaxStreamDataFrame{id, 6000}, MaxDataFrame{6000}});
    // Both maxima are absolute offsets, so the stream ends at 6000 and not 6000 further on. In
    // each case one of the two frames is below the credit already given, and a lower value must
    // not take any away.
    EXPECT_EQ(stream_bytes(sent, id), 6000u);
  }
}

TEST(ConnectionStreams, ReceivedDataIsReadInOrderAndCreditReturnsAtHalfAWindow) {
  TransportSettings settings;
  settings.stream_window = 4000;
  // Much larger than the stream window, so connection credit plays no part here.
  settings.connection_window = 100000;
  EstablishedConnection c(ScriptedPeer::good_params(), settings);
  const auto id = *c.client->open_bi();
  const auto data = pattern(3000);
  // Out of order: the second half first, then the first.
  c.deliver({StreamFrame{id, 1500, std::span(data).subspan(1500), true, true}});
  std::vector<std::uint8_t> out(4000);
  auto r = c.client->read(id, out);
  ASSERT_TRUE(r);
  // With a gap at the start nothing can be read yet. That is a successful read of 0 bytes without
  // data, not an error.
  EXPECT_EQ(r->bytes, 0u);
  c.deliver({StreamFrame{id, 0, std::span(data).first(1500), false, true}});
  // Reading is what returns credit; the stream ended, so no MAX_STREAM_DATA for it.
  r = c.client->read(id, out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, 3000u);
  // The FIN arrived with the later half, but it is reported only when reading has reached the end
  // of the stream.
  EXPECT_TRUE(r->fin);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));

  const auto id2 = *c.client->open_bi();
  // One byte more than half of the 4000-byte window, so reading it all makes an update due. No FIN
  // is sent, because an ended stream would need no more credit.
  const auto more = pattern(2001);
  c.deliver({StreamFrame{id2, 0, std::span(more).first(1000), false, true}});
  EXPECT_TRUE(frames_of<MaxStreamDataFrame>(
                  c.deliver({StreamFrame{id2, 1000, std::span(more).subspan(1000), false, true}}))
                  .empty());
  ASSERT_EQ(c.client->read(id2, out)->bytes, 2001u);
  // The update follows from the read, not from the arrival of the data. The new maximum is the
  // bytes read plus a full window: 2001 + 4000 = 6001.
  auto updates = frames_of<MaxStreamDataFrame>(c.peer.drain(*c.client, kEstablished + 30ms));
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], (MaxStreamDataFrame{id2, 2001 + 4000}));
}

TEST(ConnectionStreams, DataBeyondOurCreditClosesWithFlowControlError) {
  TransportSettings settings;
  settings.stream_window = 1000;
  EstablishedConnection c(ScriptedPeer::good_params(), settings);
  const auto id = *c.client->open_bi();
  // One byte past the window of 1000, the smallest overrun possible.
  const auto data = pattern(1001);
  c.deliver({StreamFrame{id, 0, data, false, true}});
  ASSERT_TRUE(c.client->close_reason());
  EXPECT_EQ(c.client->close_reason()->code, static_cast<std::uint64_t>(TransportErrorCode::FlowControlError));
}

// Each part opens its own stream, so the state one leaves behind cannot affect the next.
TEST(ConnectionStreams, FinResetAndStopSendingBothWays) {
  EstablishedConnection c;
  const auto data = pattern(100);
  // Our FIN goes out with the data.
  const auto a = *c.client->open_bi();
  ASSERT_EQ(*c.client->write(a, data), 100u);
  // Finishing before anything is drained lets the FIN travel in the last data frame.
  ASSERT_TRUE(c.client->finish(a));
  auto sent = c.peer.drain(*c.client, kEstablished);
  auto streams = frames_of<StreamFrame>(sent);
  ASSERT_FALSE(streams.empty());
  EXPECT_TRUE(streams.back().fin);
  EXPECT_EQ(c.client->write(a, data).error().kind, StreamErrorKind::Finished);

  // Our reset and our STOP_SENDING.
  const auto b = *c.client->open_bi();
  ASSERT_EQ(*c.client->write(b, data), 100u);
  // The data has to leave before the reset, since the final size in RESET_STREAM, 100 below,
  // counts the bytes already sent.
  c.peer.drain(*c.client, kEstablished);
  ASSERT_TRUE(c.client->reset_stream(b, 7));
  ASSERT_TRUE(c.client->stop_sending(b, 9));
  sent = c.peer.drain(*c.client, kEstablished);
  EXPECT_EQ(frames_of<ResetStreamFrame>(sent), (std::vector<ResetStreamFrame>{{b, 7, 100}}));
  EXPECT_EQ(frames_of<StopSendingFrame>(sent), (std::vector<StopSendingFrame>{{b, 9}}));

  // The peer's reset: reads fail with its code.
  const auto d = *c.client->open_bi();
  c.deliver({StreamFrame{d, 0, data, false, true}, ResetStreamFrame{d, 0x33, 100}});
  std::vector<std::uint8_t> out(200);
  // All 100 bytes arrived before the reset, yet the read reports the error instead of handing them
  // out.
  EXPECT_EQ(c.client->read(d, out).error(), (StreamError{StreamErrorKind::ResetByPeer, 0x33}));

  // The peer's STOP_SENDING: answered with RESET_STREAM of the same code.
  const auto e = *c.client->open_bi();
  ASSERT_EQ(*c.client->write(e, data), 100u);
  c.peer.drain(*c.client, kEstablished);
  sent = c.deliver({StopSendingFrame{e, 0x44}});
  EXPECT_EQ(frames_of<ResetStreamFrame>(sent), (std::vector<ResetStreamFrame>{{e, 0x44, 100}}));
  // Later writes fail with the peer's code, so the application learns why the stream was stopped.
  EXPECT_EQ(c.client->write(e, data).error(), (StreamError{StreamErrorKind::StoppedByPeer, 0x44}));
  // Resets and stops end single streams and leave the connection open.
  EXPECT_FALSE(c.client->close_reason());
}

TEST(ConnectionStreams, PeerStreamsNobodyTakesAreReadAndDiscarded) {
  TransportSettings settings;
  settings.connection_window = 4000;
  settings.stream_window = 4000;
  EstablishedConnection c(ScriptedPeer::good_params(), settings);
  const auto data = pattern(1000);
  // The server's uni streams 3 and 7 (a control stream, say) fill the connection window
  // past half: the discarded bytes return credit.
  c.deliver({StreamFrame{3, 0, data, false, true}});
  auto max_data = frames_of<MaxDataFrame>(c.deliver(
      {StreamFrame{7, 0, data, false, true}, StreamFrame{3, 1000, std::span(data).first(900), false, true}}));
  // After the first frame on stream 7 the total is 1000 + 1000 = 2000, half the window, and the
  // maximum is set to 6000. The further 900 bytes on stream 3 stay below the next half, so they
  // cause no second update.
  ASSERT_EQ(max_data.size(), 1u);
  EXPECT_EQ(max_data[0].maximum, 2000u + 4000u);  // due once 2000 of 4000 were read
  std::vector<std::uint8_t> out(10);
  // Discarded streams are not visible to the application, even though their bytes were counted.
  EXPECT_EQ(c.client->read(3, out).error().kind, StreamErrorKind::UnknownStream);
  // A stream over our uni limit of 16 is an error.
  c.deliver({StreamFrame{16 * 4 + 3, 0, data, false, true}});
  // 16 * 4 + 3 = 67 is the seventeenth unidirectional server stream. The limit of 16 covers ids 3,
  // 7 and so on up to 63.
  ASSERT_TRUE(c.client->close_reason());
  EXPECT_EQ(c.client->close_reason()->code, static_cast<std::uint64_t>(TransportErrorCode::StreamLimitError));
}

}  // namespace
}  // namespace kuvo_quic_test
