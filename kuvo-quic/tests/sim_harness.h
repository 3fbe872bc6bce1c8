/*
 * Sets up a client and a server on a simulated link and drives stream traffic through them. A
 * SimPair owns both nodes, the simulator and the server's log lines; a test completes handshake()
 * first, hands a StreamsApp to the client by reference, then runs the simulator until done()
 * holds. The app keeps its progress per stream between calls, so a call does as much as the
 * connection accepts and returns.
 */
#pragma once
// Our client against the ngtcp2 test peer in the simulator: the pair, and an
// application that opens streams, writes each one's bytes with its end, and hashes
// what comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kuvo-quic/tests/client_node.h"
#include "kuvo-quic/tests/sim/simulator.h"
#include "tests/quic_peer/peer_server.h"

namespace kuvo_quic_test {

using namespace std::chrono_literals;
using kuvo_quic::sim::Direction;
using kuvo_quic::sim::LinkConfig;
using kuvo_quic::sim::SimTime;
using kuvo_quic::sim::Simulator;

// Made once per process, so the server's certificate and the one given to the client match across
// pairs. If making it fails, the test is marked failed and an empty identity is returned.
inline const quic_peer::PeerIdentity& peer_identity() {
  static const quic_peer::PeerIdentity made = [] {
    auto identity = quic_peer::make_test_identity();
    EXPECT_TRUE(identity) << identity.error().text;
    return identity.value_or(quic_peer::PeerIdentity{});
  }();
  return made;
}

inline std::vector<std::uint8_t> random_payload(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

// Streams the client opens, each sending `payload` with its end and reading the answer.
struct StreamsApp {
  struct Flow {
    std::uint64_t id = 0;
    std::size_t written = 0;
    bool finished = false;
    std::uint64_t received = 0;
    std::unique_ptr<quic_peer::Sha256> hash = std::make_unique<quic_peer::Sha256>();
    bool fin = false;
  };

  StreamsApp(std::size_t streams, std::vector<std::uint8_t> bytes)
      : wanted(streams), payload(std::move(bytes)) {}

  void operator()(kuvo_quic::Connection& c, kuvo_quic::QuicTime) {
    if (!c.handshake_complete() || c.close_reason()) return;
    while (flows.size() < wanted) {
      auto id = c.open_bi();
      if (!id) {
        blocked_opens += id.error().kind == kuvo_quic::StreamErrorKind::Blocked ? 1 : 0;
        break;
      }
      flows.push_back(Flow{*id});
    }
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (Flow& f : flows) {
      while (f.written < payload.size()) {
        auto n = c.write(f.id, std::span(payload).subspan(f.written));
        if (!n || *n == 0) break;
        f.written += *n;
      }
      // An empty payload gets here at once, so the stream carries just its end. A finish that
      // fails is tried again on the next call.
      if (f.written == payload.size() && !f.finished) f.finished = c.finish(f.id).has_value();
      while (!f.fin) {
        auto r = c.read(f.id, buffer);
        if (!r) break;
        f.hash->update(std::span(buffer).first(r->bytes));
        f.received += r->bytes;
        // Stored before an empty read breaks the loop, so an end that comes without bytes is not
        // lost.
        f.fin = r->fin;
        if (r->bytes == 0) break;
      }
    }
  }
  // Judged by the ends of the answers; the size check keeps an app with unopened streams from
  // counting as done.
  bool done() const {
    if (flows.size() < wanted) return false;
    for (const Flow& f : flows)
      if (!f.fin) return false;
    return true;
  }

  std::size_t wanted;
  std::vector<std::uint8_t> payload;
  std::vector<Flow> flows;
  int blocked_opens = 0;
};

// How many of the peer's log lines are events of this name.
inline std::size_t events_named(const std::vector<std::string>& events, const std::string& name) {
  // The closing quote makes the match exact: key_update does not count a key_update_started line.
  const std::string needle = "\"event\":\"" + name + "\"";
  return static_cast<std::size_t>(std::count_if(
      events.begin(), events.end(), [&](const std::string& e) { return e.find(needle) != e.npos; }));
}

struct SimPair {
  // `config`: a client configuration (and session cache) of an earlier pair.
  explicit SimPair(quic_peer::PeerOptions options = {}, LinkConfig link = {},
                   kuvo_quic::TransportSettings settings = {},
                   std::shared_ptr<kuvo_quic::QuicClientConfig> config = nullptr) {
    // The log callback holds this, so a SimPair must stay at its address.
    auto made = quic_peer::PeerServer::create(peer_identity(), std::move(options),
                                              [this](const std::string& line) { events.push_back(line); });
    if (!made) throw std::runtime_error("peer not made");
    server = std::move(*made);
    client = config ? ClientNode::create(std::move(config), quic_peer::kTestServerName, settings, 1)
                    : ClientNode::create(peer_identity().cert_pem, quic_peer::kTestServerName, settings);
    if (!client) throw std::runtime_error("client not made");
    sim = std::make_unique<Simulator>(*client, *server, std::move(link));
  }
  kuvo_quic::Connection& connection() { return client->connection(); }
  // limit is a point on the virtual clock, not a span. Both sides are checked, as one can complete
  // before the other.
  bool handshake(SimTime limit = 5s) {
    return sim->run_until([&] { return connection().handshake_complete() && server->handshake_completed(); },
                          limit);
  }

  // Members are destroyed in reverse order: the simulator before the nodes it refers to, and the
  // server before the log it writes to.
  std::vector<std::string> events;
  std::unique_ptr<quic_peer::PeerServer> server;
  std::unique_ptr<ClientNode> client;
  std::unique_ptr<Simulator> sim;
};

}  // namespace kuvo_quic_test
