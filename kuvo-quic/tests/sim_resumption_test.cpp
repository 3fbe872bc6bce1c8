// Resumption between our client and the ngtcp2 peer on the simulator: the second
// connection resumes with the ticket the first left in the cache, takes 0-RTT keys but
// sends no 0-RTT packet, and uses the server's new transport parameters, not the
// remembered ones; a peer with another ticket key makes it start over.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kuvo-quic/tests/sim_harness.h"

namespace kuvo_quic_test {
namespace {

std::string ticket_key_file(const std::string& name, std::uint64_t seed) {
  const auto path = std::filesystem::path(::testing::TempDir()) / name;
  const auto key = random_payload(quic_peer::kTicketKeyLength, seed);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), key.size());
  return path.string();
}

bool resumed(const std::vector<std::string>& events) {
  return std::any_of(events.begin(), events.end(), [](const std::string& e) {
    return e.find("\"handshake_completed\"") != e.npos && e.find("\"resumed\":true") != e.npos;
  });
}

// A pair through its handshake and the ticket after it, its cache entry returned.
std::vector<std::uint8_t> connect_and_take_ticket(SimPair& pair, const std::string& server_name) {
  EXPECT_TRUE(pair.handshake());
  EXPECT_TRUE(pair.sim->run_until(
      [&] { return pair.client->config()->cache()->lookup(server_name).has_value(); }, pair.sim->now() + 5s));
  return pair.client->config()->cache()->lookup(server_name).value_or(std::vector<std::uint8_t>{});
}

TEST(QuicSimResumption, SecondConnectionResumesWithoutZeroRttPacketsAndTheNewParameters) {
  const std::string name = quic_peer::kTestServerName;
  quic_peer::PeerOptions options;
  options.tickets_file = ticket_key_file("tickets-a", 1);
  SimPair first(options);
  const auto ticket = connect_and_take_ticket(first, name);
  ASSERT_FALSE(ticket.empty());
  EXPECT_FALSE(resumed(first.events));
  EXPECT_FALSE(first.connection().zero_rtt_keys_taken());

  // The same key, other limits: the remembered parameters must not stand in for these.
  options.max_streams_bidi = 7;
  SimPair second(options, {}, {}, first.client->config());
  ASSERT_TRUE(second.handshake());
  EXPECT_TRUE(resumed(second.events));
  EXPECT_TRUE(second.connection().zero_rtt_keys_taken());
  EXPECT_EQ(second.client->zero_rtt_packets_sent(), 0u);
  ASSERT_TRUE(second.connection().peer_params());
  EXPECT_EQ(second.connection().peer_params()->initial_max_streams_bidi, 7u);
  EXPECT_FALSE(second.connection().close_reason());
  StreamsApp app(1, random_payload(10'000, 4));
  second.client->set_app(std::ref(app));
  ASSERT_TRUE(second.sim->run_until([&] { return app.done(); }, second.sim->now() + 10s));
  EXPECT_EQ(app.flows.at(0).hash->hex(), quic_peer::sha256_hex(app.payload));
  second.client->set_app(nullptr);
  EXPECT_EQ(second.client->zero_rtt_packets_sent(), 0u);
}

TEST(QuicSimResumption, AnotherTicketKeyMeansAFullHandshakeAndAFreshEntry) {
  const std::string name = quic_peer::kTestServerName;
  quic_peer::PeerOptions options;
  options.tickets_file = ticket_key_file("tickets-b", 2);
  SimPair first(options);
  const auto old_entry = connect_and_take_ticket(first, name);
  ASSERT_FALSE(old_entry.empty());

  options.tickets_file = ticket_key_file("tickets-c", 3);
  SimPair second(options, {}, {}, first.client->config());
  ASSERT_TRUE(second.handshake());
  EXPECT_FALSE(resumed(second.events));
  EXPECT_FALSE(second.connection().close_reason());
  // The rejected entry was forgotten, and the new server's ticket took its place.
  const auto new_entry = connect_and_take_ticket(second, name);
  ASSERT_FALSE(new_entry.empty());
  EXPECT_NE(new_entry, old_entry);
  EXPECT_EQ(second.client->zero_rtt_packets_sent(), 0u);
}

}  // namespace
}  // namespace kuvo_quic_test
