// Our client against the ngtcp2 test peer on the simulator's virtual clock: the
// handshake, transfers both ways with their hashes, stream limits and small windows.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "kuvo-quic/tests/sim_harness.h"

namespace kuvo_quic_test {
namespace {

TEST(QuicSimTransfer, HandshakeReachesH3) {
  SimPair pair;
  ASSERT_TRUE(pair.handshake());
  EXPECT_EQ(pair.connection().alpn(), std::vector<std::uint8_t>({'h', '3'}));
  EXPECT_EQ(pair.server->alpn(), "h3");
  EXPECT_FALSE(pair.connection().close_reason());
  ASSERT_TRUE(pair.sim->run_until([&] { return pair.connection().handshake_confirmed(); }, 5s));
}

TEST(QuicSimTransfer, TenMebibytesEachWayOnOneAndOnAHundredStreams) {
  struct Case {
    const char* name;
    std::size_t streams;
    std::size_t bytes_each;
  };
  for (const Case& k : {Case{"one stream", 1, 10 << 20}, Case{"a hundred streams", 100, (10 << 20) / 100}}) {
    SCOPED_TRACE(k.name);
    SimPair pair;
    ASSERT_TRUE(pair.handshake());
    StreamsApp app(k.streams, random_payload(k.bytes_each, 5));
    pair.client->set_app(std::ref(app));
    ASSERT_TRUE(pair.sim->run_until([&] { return app.done(); }, pair.sim->now() + 600s))
        << "flows " << app.flows.size();
    const std::string expected = quic_peer::sha256_hex(app.payload);
    for (const auto& f : app.flows) {
      EXPECT_EQ(f.received, app.payload.size());
      EXPECT_EQ(f.hash->hex(), expected);
      const quic_peer::StreamState* s = pair.server->stream(static_cast<std::int64_t>(f.id));
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->received, app.payload.size());
      EXPECT_EQ(s->received_hash.hex(), expected);
    }
    EXPECT_FALSE(pair.connection().close_reason());
    pair.client->set_app(nullptr);
  }
}

TEST(QuicSimTransfer, ThirdOpenWaitsForMaxStreamsUnderALimitOfTwo) {
  // The peer allows two streams: the third open waits (had we opened it, the peer would
  // close with STREAM_LIMIT_ERROR) until the first two are done and MAX_STREAMS arrives.
  quic_peer::PeerOptions options;
  options.max_streams_bidi = 2;
  SimPair pair(options);
  ASSERT_TRUE(pair.handshake());
  StreamsApp app(3, random_payload(1000, 6));
  pair.client->set_app(std::ref(app));
  ASSERT_TRUE(pair.sim->run_until([&] { return app.done(); }, pair.sim->now() + 30s));
  EXPECT_GT(app.blocked_opens, 0);
  EXPECT_EQ(app.flows.size(), 3u);
  EXPECT_FALSE(pair.connection().close_reason());
  EXPECT_FALSE(pair.server->closed());
  pair.client->set_app(nullptr);
}

TEST(QuicSimTransfer, ConnectionIdParametersThatDoNotMatchAreATransportParameterError) {
  struct Case {
    const char* name;
    bool wrong_original_dcid;
    quic_peer::RetryMode retry;
  };
  for (const Case& k : {Case{"wrong original id", true, quic_peer::RetryMode::Off},
                        Case{"Retry source id missing", false, quic_peer::RetryMode::NoRetrySource},
                        Case{"Retry source id wrong", false, quic_peer::RetryMode::WrongRetrySource}}) {
    SCOPED_TRACE(k.name);
    quic_peer::PeerOptions options;
    options.wrong_original_dcid = k.wrong_original_dcid;
    options.retry = k.retry;
    SimPair pair(options);
    ASSERT_TRUE(pair.sim->run_until([&] { return pair.connection().close_reason().has_value(); }, 10s));
    EXPECT_FALSE(pair.connection().handshake_complete());
    EXPECT_EQ(pair.connection().close_reason()->code,
              static_cast<std::uint64_t>(kuvo_quic::TransportErrorCode::TransportParameterError));
    // The peer hears why.
    ASSERT_TRUE(pair.sim->run_until([&] { return pair.server->closed(); }, pair.sim->now() + 5s));
    EXPECT_EQ(pair.server->close_info()->code,
              static_cast<std::uint64_t>(kuvo_quic::TransportErrorCode::TransportParameterError));
  }
}

TEST(QuicSimTransfer, PeerOpenedStreamsNobodyTakesAreReadAndDiscarded) {
  // Like an HTTP/3 server's control and QPACK streams: more bytes than our windows, so
  // the transfer only ends if what we discard returns credit.
  quic_peer::PeerOptions options;
  options.uni_streams = 3;
  options.uni_bytes = 200 * 1024;
  kuvo_quic::TransportSettings settings;
  settings.stream_window = 64 * 1024;
  settings.connection_window = 128 * 1024;
  SimPair pair(options, {}, settings);
  ASSERT_TRUE(pair.handshake());
  StreamsApp app(1, random_payload(100 * 1024, 14));
  pair.client->set_app(std::ref(app));
  ASSERT_TRUE(pair.sim->run_until([&] { return app.done(); }, pair.sim->now() + 60s));
  ASSERT_TRUE(pair.sim->run_until(
      [&] {
        for (std::int64_t id : {3, 7, 11}) {
          const quic_peer::StreamState* s = pair.server->stream(id);
          if (s == nullptr || s->out.unsent_size() != 0) return false;
        }
        return true;
      },
      pair.sim->now() + 60s));
  EXPECT_FALSE(pair.connection().close_reason());
  pair.client->set_app(nullptr);
}

TEST(QuicSimTransfer, PeerUniStreamsAreTheCallersToReadWhenAsked) {
  // More than a stream window each (and, like HTTP/3's, never finished): all of it comes
  // only if what the caller reads returns credit.
  quic_peer::PeerOptions options;
  options.uni_streams = 2;
  options.uni_bytes = 200 * 1024;
  kuvo_quic::TransportSettings settings;
  settings.stream_window = 64 * 1024;
  settings.read_peer_uni_streams = true;
  SimPair pair(options, {}, settings);
  ASSERT_TRUE(pair.handshake());
  std::map<std::uint64_t, std::uint64_t> received;
  std::vector<std::uint8_t> buffer(16 * 1024);
  auto read_all = [&] {
    for (const std::uint64_t id : {3, 7}) {
      auto r = pair.connection().read(id, buffer);
      if (r) received[id] += r->bytes;  // an error: not opened yet
    }
    return received[3] >= options.uni_bytes && received[7] >= options.uni_bytes;
  };
  ASSERT_TRUE(pair.sim->run_until(read_all, pair.sim->now() + 60s)) << received[3] << " and " << received[7];
  EXPECT_EQ(received[3], 200u * 1024);
  EXPECT_EQ(received[7], 200u * 1024);
  EXPECT_FALSE(pair.connection().close_reason());
}

TEST(QuicSimTransfer, SixtyFourKibibyteWindowsNeverOverrunAndComplete) {
  quic_peer::PeerOptions options;
  options.stream_window = 64 * 1024;
  options.connection_window = 64 * 1024;
  kuvo_quic::TransportSettings settings;
  settings.stream_window = 64 * 1024;
  settings.connection_window = 64 * 1024;
  SimPair pair(options, {}, settings);
  ASSERT_TRUE(pair.handshake());
  StreamsApp app(2, random_payload(1 << 20, 7));
  pair.client->set_app(std::ref(app));
  ASSERT_TRUE(pair.sim->run_until([&] { return app.done(); }, pair.sim->now() + 300s));
  // Sending past credit would have made the peer close with FLOW_CONTROL_ERROR.
  EXPECT_FALSE(pair.connection().close_reason());
  EXPECT_FALSE(pair.server->closed());
  for (const auto& f : app.flows) EXPECT_EQ(f.hash->hex(), quic_peer::sha256_hex(app.payload));
  pair.client->set_app(nullptr);
}

TEST(QuicSimTransfer, DatagramsEchoBesideAnEightMebibyteTransferAndBothProgress) {
  quic_peer::PeerOptions options;
  options.datagrams = 65535;
  SimPair pair(options);
  ASSERT_TRUE(pair.handshake());
  ASSERT_GT(pair.connection().max_datagram_size(), 1000u);
  StreamsApp transfer(1, random_payload(8 << 20, 17));
  // One 200-byte datagram every 5 ms of virtual time, each numbered; the echoes read.
  std::uint32_t sent = 0;
  std::vector<std::uint32_t> echoed;
  kuvo_quic::QuicTime next_send = pair.sim->now();
  std::optional<kuvo_quic::QuicTime> transfer_done;
  std::size_t echoed_during_transfer = 0;
  pair.client->set_app([&](kuvo_quic::Connection& c, kuvo_quic::QuicTime now) {
    transfer(c, now);
    if (!transfer_done && transfer.done()) {
      transfer_done = now;
      echoed_during_transfer = echoed.size();
    }
    while (now >= next_send && !transfer_done) {
      std::vector<std::uint8_t> datagram(200, 0x77);
      std::memcpy(datagram.data(), &sent, sizeof sent);
      if (c.send_datagram(datagram)) ++sent;
      next_send += 5ms;
    }
    while (auto d = c.read_datagram()) {
      ASSERT_EQ(d->size(), 200u);
      std::uint32_t index = 0;
      std::memcpy(&index, d->data(), sizeof index);
      echoed.push_back(index);
    }
  });
  ASSERT_TRUE(
      pair.sim->run_until([&] { return transfer_done && echoed.size() == sent; }, pair.sim->now() + 120s));
  EXPECT_EQ(transfer.flows[0].hash->hex(), quic_peer::sha256_hex(transfer.payload));
  // A lossless link: every datagram came back, in order, most of them while the stream
  // was still busy.
  ASSERT_GT(sent, 20u);
  for (std::uint32_t i = 0; i < echoed.size(); ++i) EXPECT_EQ(echoed[i], i);
  EXPECT_GT(echoed_during_transfer, sent / 2);
  EXPECT_EQ(pair.server->datagrams_received(), sent);
  EXPECT_FALSE(pair.connection().close_reason());
  pair.client->set_app(nullptr);
}

}  // namespace
}  // namespace kuvo_quic_test
