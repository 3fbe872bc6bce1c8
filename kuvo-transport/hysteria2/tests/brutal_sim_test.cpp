// The rate controller driving our QUIC client against the ngtcp2 test peer on the
// simulator's virtual clock: an upload at R = 50 Mbit/s over a 40 ms round trip. With
// 5 % loss on a 100 Mbit/s link every second's wire rate is R ÷ 0.95 within 10 % and
// the goodput at least 0.9 R; behind a 20 Mbit/s link the sender never goes above
// R ÷ 0.8 plus one burst, however much the queue drops.
#include <gtest/gtest.h>

#include <map>

#include "kuvo-quic/tests/sim_harness.h"
#include "kuvo-quic/tests/upload_app.h"
#include "kuvo-transport/hysteria2/brutal_controller.h"

namespace kuvo_quic_test {
namespace {

constexpr std::uint64_t kRate = 50'000'000 / 8;  // bytes per second
constexpr std::size_t kBurstBytes = kuvo_quic::Pacer::kMaxBurstPackets * 1200;

struct UploadRun {
  std::map<std::int64_t, std::uint64_t> wire_per_second;  // the client's datagram bytes
  std::uint64_t goodput = 0;                              // bytes the peer read in seconds 1 to 5
  bool closed = false;
};

UploadRun upload(std::optional<std::uint64_t> bottleneck_bps, double loss) {
  LinkConfig link;
  link.seed = 11;
  for (auto* d : {&link.to_server, &link.to_client}) {
    d->delay = 20ms;
    d->loss_rate = loss;
  }
  link.to_server.rate_bps = bottleneck_bps;
  quic_peer::PeerOptions options;
  options.app = quic_peer::PeerApp::Sink;
  options.stream_window = 64 << 20;
  options.connection_window = 256 << 20;
  kuvo_quic::TransportSettings settings;
  settings.congestion_controller =
      std::make_shared<kuvo_transport::hysteria2::BrutalControllerFactory>(kRate);
  SimPair pair(options, link, settings);
  UploadRun run;
  pair.sim->set_tap([&](Direction d, const kuvo_quic::sim::DatagramRecord& r, std::span<const std::uint8_t>) {
    if (d == Direction::ToServer) run.wire_per_second[r.sent / 1s] += r.size;
  });
  Upload app;
  pair.client->set_app(std::ref(app));
  auto received = [&]() -> std::uint64_t {
    const quic_peer::StreamState* s =
        app.id ? pair.server->stream(static_cast<std::int64_t>(*app.id)) : nullptr;
    return s == nullptr ? 0 : s->received;
  };
  pair.sim->run_for(1s);
  const std::uint64_t at_one = received();
  pair.sim->run_for(4s);
  run.goodput = received() - at_one;
  run.closed = pair.connection().close_reason().has_value();
  pair.client->set_app(nullptr);
  return run;
}

TEST(BrutalSim, FiftyMegabitsThroughFivePercentLossSendsAtTheRateOverTheAckRate) {
  const UploadRun run = upload(100'000'000, 0.05);
  EXPECT_FALSE(run.closed);
  const double target = kRate / 0.95;
  for (std::int64_t second = 1; second < 5; ++second) {
    SCOPED_TRACE(second);
    EXPECT_NEAR(static_cast<double>(run.wire_per_second.at(second)), target, 0.1 * target);
  }
  EXPECT_GE(static_cast<double>(run.goodput) / 4, 0.9 * kRate);
}

TEST(BrutalSim, BehindATwentyMegabitLinkTheSenderStaysUnderTheRateOverTheLowestAckRate) {
  const UploadRun run = upload(20'000'000, 0.0);
  EXPECT_FALSE(run.closed);
  for (const auto& [second, bytes] : run.wire_per_second) {
    SCOPED_TRACE(second);
    EXPECT_LE(bytes, kRate / 0.8 + kBurstBytes);
  }
  // It does push: more than the link carries.
  EXPECT_GT(run.wire_per_second.at(2), 20'000'000 / 8);
}

}  // namespace
}  // namespace kuvo_quic_test
