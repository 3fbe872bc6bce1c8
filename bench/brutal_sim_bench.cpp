// The hysteria2 rate controller's goal beside the default controller, on the QUIC
// simulator's virtual clock: our client uploads to the ngtcp2 test peer over a 100 Mbit/s
// link with a 40 ms round trip (20 ms each way) and 5 % random loss each way, the rate
// controller set to R = 50 Mbit/s. Prints, for each controller, the goodput and the wire
// rate (every datagram the client sent, lost ones included) over virtual seconds 1 to 10
// as multiples of R. The goal: goodput at least 0.9 R, wire rate at most 1.3 R.
//
//   brutal_sim_bench [SEED]
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "kuvo-quic/tests/client_node.h"
#include "kuvo-quic/tests/sim/simulator.h"
#include "kuvo-quic/tests/upload_app.h"
#include "kuvo-transport/hysteria2/brutal_controller.h"
#include "tests/quic_peer/peer_server.h"

namespace {

using namespace std::chrono_literals;
using kuvo_quic::sim::Direction;
using kuvo_quic::sim::SimTime;

constexpr std::uint64_t kRate = 50'000'000 / 8;  // R in bytes per second
constexpr std::uint64_t kLinkBps = 100'000'000;
constexpr double kLoss = 0.05;
constexpr SimTime kOneWay = 20ms;
constexpr SimTime kWarmUp = 1s;  // the handshake and the first acknowledgements
constexpr SimTime kMeasured = 9s;

// The client node with the test peer's certificate as its root.
std::unique_ptr<kuvo_quic_test::ClientNode> client_node(const quic_peer::PeerIdentity& identity,
                                                        const kuvo_quic::TransportSettings& settings) {
  return kuvo_quic_test::ClientNode::create(identity.cert_pem, quic_peer::kTestServerName, settings);
}

struct Figures {
  double goodput = 0;  // bytes per second
  double wire = 0;
  bool closed = false;
};

std::optional<Figures> upload(const quic_peer::PeerIdentity& identity,
                              const kuvo_quic::TransportSettings& settings, std::uint64_t seed) {
  quic_peer::PeerOptions options;
  options.app = quic_peer::PeerApp::Sink;
  options.stream_window = 64 << 20;
  options.connection_window = 256 << 20;
  auto server = quic_peer::PeerServer::create(identity, options, {});
  auto client = client_node(identity, settings);
  if (!server || !client) return std::nullopt;
  kuvo_quic::sim::LinkConfig link;
  link.seed = seed;
  for (auto* d : {&link.to_server, &link.to_client}) {
    d->delay = kOneWay;
    d->loss_rate = kLoss;
  }
  link.to_server.rate_bps = kLinkBps;
  kuvo_quic::sim::Simulator sim(*client, **server, link);
  std::uint64_t wire = 0;
  sim.set_tap([&](Direction d, const kuvo_quic::sim::DatagramRecord& r, std::span<const std::uint8_t>) {
    if (d == Direction::ToServer && r.sent >= kWarmUp) wire += r.size;
  });
  kuvo_quic_test::Upload app;
  client->set_app(std::ref(app));
  auto received = [&]() -> std::uint64_t {
    const auto* s = app.id ? (*server)->stream(static_cast<std::int64_t>(*app.id)) : nullptr;
    return s == nullptr ? 0 : s->received;
  };
  sim.run_for(kWarmUp);
  const std::uint64_t before = received();
  sim.run_for(kMeasured);
  const double seconds = std::chrono::duration<double>(kMeasured).count();
  Figures out{static_cast<double>(received() - before) / seconds, static_cast<double>(wire) / seconds,
              client->connection().close_reason().has_value()};
  client->set_app(nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  if (argc > 1) {
    const std::string_view text(argv[1]);
    if (std::from_chars(text.data(), text.data() + text.size(), seed).ec != std::errc()) {
      std::fprintf(stderr, "usage: brutal_sim_bench [SEED]\n");
      return 2;
    }
  }
  auto identity = quic_peer::make_test_identity();
  if (!identity) {
    std::fprintf(stderr, "brutal_sim_bench: %s\n", identity.error().text.c_str());
    return 1;
  }
  kuvo_quic::TransportSettings brutal;
  brutal.congestion_controller = std::make_shared<kuvo_transport::hysteria2::BrutalControllerFactory>(kRate);
  std::printf("R = 50 Mbit/s, link 100 Mbit/s, RTT 40 ms, 5 %% loss each way, seed %llu\n",
              static_cast<unsigned long long>(seed));
  std::printf("%-22s %10s %10s\n", "controller", "goodput/R", "wire/R");
  for (const auto& [name, settings] : {std::pair{"rate controller", brutal},
                                       std::pair{"default (NewReno)", kuvo_quic::TransportSettings{}}}) {
    const auto figures = upload(*identity, settings, seed);
    if (!figures) {
      std::fprintf(stderr, "brutal_sim_bench: the pair could not be made\n");
      return 1;
    }
    std::printf("%-22s %10.3f %10.3f%s\n", name, figures->goodput / kRate, figures->wire / kRate,
                figures->closed ? "  (connection closed)" : "");
  }
  return 0;
}
