// The session cache: its order and limit, its entry format, and resumption with 0-RTT
// against the in-process BoringSSL QUIC server.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kuvo-common/log_capture.h"
#include "kuvo-quic/client.h"
#include "kuvo-quic/session_cache.h"
#include "kuvo-quic/tests/test_quic_server.h"

namespace kuvo_quic {
namespace {

using kuvo_common::LogCapture;
using kuvo_common::LogLevel;
using kuvo_quic_test::client_params;
using kuvo_quic_test::has_line;
using kuvo_quic_test::Pump;
using kuvo_quic_test::TestCertificates;
using kuvo_quic_test::TestServer;
using kuvo_quic_test::TestServerContext;
using kuvo_quic_test::TestServerOptions;

// Tests the cache at three depths: as a bare store, as a byte format, and as the link between
// connections. The resumption tests open sessions from a QuicClientConfig, whose cache carries a
// ticket from one connection to the next. A first handshake to "localhost" fills the entry, and
// the next open_session reads it to decide between 0-RTT and a full handshake. Tests that need a
// damaged or altered entry write it into that same cache between two opens.
constexpr std::string_view kClient = "kuvo_quic::client";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Storing under a known name replaces the bytes but not its place in the order. So node0,
// rewritten last, is still the oldest, and node256 pushes it out of the full 256 entries while
// node1 stays.
TEST(QuicSessionCacheStore, EvictsByFirstInsertion) {
  auto cache = new_session_cache();
  for (int i = 0; i < 256; ++i) cache->store(fmt::format("node{}", i), bytes_of("a"));
  cache->store("node0", bytes_of("replaced"));
  EXPECT_EQ(cache->size(), 256u);
  EXPECT_EQ(cache->lookup("node0"), bytes_of("replaced"));
  cache->store("node256", bytes_of("b"));
  EXPECT_EQ(cache->size(), 256u);
  EXPECT_FALSE(cache->lookup("node0"));
  EXPECT_TRUE(cache->lookup("node1"));
  // A forgotten name leaves the order too: the next new name evicts nobody.
  cache->forget("node1");
  cache->store("node257", bytes_of("c"));
  EXPECT_EQ(cache->size(), 256u);
  EXPECT_TRUE(cache->lookup("node2"));
  // The cache is full again, and with node0 evicted and node1 forgotten, node2 is now the oldest.
  cache->store("node258", bytes_of("d"));
  EXPECT_FALSE(cache->lookup("node2"));
  // lookup hands out a copy: growing it must not change the stored entry.
  auto copy = cache->lookup("node258");
  copy->push_back('x');
  EXPECT_EQ(cache->lookup("node258"), bytes_of("d"));
  cache->forget_all();
  EXPECT_EQ(cache->size(), 0u);
}

TEST(QuicSessionCacheStore, ConcurrentStoreLookupForget) {
  auto cache = new_session_cache();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 3000; ++i) {
        // 300 names against a limit of 256 keep eviction in play. The step of 7 shares no factor
        // with 300, so each thread reaches every name. As 300 is even, thread t stores names of
        // its own parity and looks up the other: thread 0 reads node7, which thread 1 stores at i
        // = 258. Hits therefore come from other threads' stores.
        const std::string name = fmt::format("node{}", (i * 7 + t) % 300);
        if (i % 5 == 0) {
          cache->forget(name);
        } else if (i % 2 == 0) {
          cache->store(name, std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(t)));
        } else if (auto entry = cache->lookup(name)) {
          // Every stored value has 16 bytes, so another size would mean a damaged entry. A miss is
          // normal here.
          EXPECT_EQ(entry->size(), 16u);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Only the upper bound is fixed; the exact size depends on how the threads interleave.
  EXPECT_LE(cache->size(), 256u);
}

// Each part is an 8-byte big-endian length and then its bytes: 8 + 6 for "ticket", 8 + 2 for "pa",
// 24 in all.
TEST(QuicCachedSession, EntryFormat) {
  const auto entry = encode_cached_session(bytes_of("ticket"), bytes_of("pa"));
  EXPECT_EQ(entry, (std::vector<std::uint8_t>{0,   0,   0, 0, 0, 0, 0, 6, 't', 'i', 'c', 'k',
                                              'e', 't', 0, 0, 0, 0, 0, 0, 0,   2,   'p', 'a'}));
  auto view = decode_cached_session(entry);
  ASSERT_TRUE(view);
  EXPECT_EQ(std::string(view->session.begin(), view->session.end()), "ticket");
  EXPECT_EQ(std::string(view->params.begin(), view->params.end()), "pa");
  // 0 and 7 end inside the first length, 13 is one byte short of the ticket, 15 and 21 end inside
  // the second length, and 23 lacks the last parameter byte.
  for (std::size_t cut : {0u, 7u, 13u, 15u, 21u, 23u}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(decode_cached_session(std::span(entry).first(cut)));
  }
  auto huge = entry;
  // The first length becomes 2^63 + 6, which must be refused without overflowing the bounds
  // arithmetic.
  huge[0] = 0x80;
  EXPECT_FALSE(decode_cached_session(huge));
}

// googletest builds a new fixture for each test, so each starts with a new config and no entry
// from another test.
class QuicResumption : public ::testing::Test {
 protected:
  QuicResumption() {
    auto store = TestCertificates::get().store();
    config_ = *make_client_config(store.get(), false);
  }

  // One connection to "localhost" on the shared server context, run to its end.
  std::unique_ptr<Session> connect(TestServerOptions options = {}, bool deliver_tickets = true) {
    TestServer server(server_context_, options);
    auto session = config_->open_session(kQuicV1, "localhost", client_params());
    EXPECT_TRUE(session);
    if (!session) return nullptr;
    Pump pump(**session, server);
    // Passed as false where the test checks the cache afterwards, so that a new ticket does not
    // refill the entry under test.
    pump.deliver_tickets = deliver_tickets;
    auto r = pump.run();
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_FALSE((*session)->handshake_in_progress());
    return std::move(*session);
  }

  // Shared by the servers of one test, because a ticket issued in one connection has to be
  // accepted in a later one.
  TestServerContext server_context_;
  std::shared_ptr<QuicClientConfig> config_;
};

TEST_F(QuicResumption, TicketOfferedWithZeroRtt) {
  LogCapture log;
  connect();
  EXPECT_TRUE(has_line(log, LogLevel::Trace, kClient,
                       "no cached session found for server: localhost. Will continue with 1-RTT."));
  ASSERT_TRUE(config_->cache()->lookup("localhost"));
  EXPECT_EQ(config_->cache()->size(), 1u);

  for (int round = 0; round < 2; ++round) {  // a lookup leaves the entry for the next open
    SCOPED_TRACE(round);
    TestServer server(server_context_);
    auto session = config_->open_session(kQuicV1, "localhost", client_params());
    ASSERT_TRUE(session);
    EXPECT_TRUE(
        has_line(log, LogLevel::Trace, kClient, "attempting resumption (0-RTT) for server: localhost."));
    // The pump has not run yet, so these keys and the parameters below can only come from the
    // cached entry.
    EXPECT_TRUE((*session)->zero_rtt_keys());
    auto remembered = (*session)->peer_params();
    ASSERT_TRUE(remembered && *remembered);
    EXPECT_EQ((*remembered)->initial_max_streams_bidi, 100u);
    Pump pump(**session, server);
    ASSERT_TRUE(pump.run());
    EXPECT_TRUE((*session)->zero_rtt_accepted());
    EXPECT_TRUE(SSL_session_reused((*session)->state().ssl.get()));
  }
}

TEST_F(QuicResumption, RejectedEarlyDataForgetsTheEntry) {
  LogCapture log;
  connect();
  ASSERT_TRUE(config_->cache()->lookup("localhost"));
  auto session = connect(TestServerOptions{.early_data_context = "another context"}, false);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->zero_rtt_accepted());
  // The server resumes the session but declines its early data for the other context.
  EXPECT_TRUE(SSL_session_reused(session->state().ssl.get()));
  // Taken from the library, so the expected line follows its wording.
  const std::string reason = SSL_early_data_reason_string(ssl_early_data_peer_declined);
  EXPECT_TRUE(has_line(log, LogLevel::Trace, kClient,
                       "0-RTT handshake attempted but was rejected by the server: " + reason));
  EXPECT_FALSE(config_->cache()->lookup("localhost"));
  // After the rejection the parameters must still be there, now without a cached entry behind
  // them.
  auto params = session->peer_params();
  ASSERT_TRUE(params && *params);

  // The first connect already logged the same miss line, so only lines added from here on count.
  const auto before = log.lines().size();
  connect();
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin() + before, lines.end(), [](const auto& line) {
    return line.message == "no cached session found for server: localhost. Will continue with 1-RTT.";
  }));
}

// Needs its own server context, one whose tickets do not allow early data. The handshake succeeds,
// but the ticket is dropped with a warning.
TEST(QuicResumptionTickets, OnlyEarlyDataCapableTicketsAreCached) {
  LogCapture log;
  TestServerContext no_early_data("good", false);
  auto store = TestCertificates::get().store();
  auto config = *make_client_config(store.get(), false);
  TestServer server(no_early_data);
  auto session = config->open_session(kQuicV1, "localhost", client_params());
  ASSERT_TRUE(session);
  Pump pump(**session, server);
  ASSERT_TRUE(pump.run());
  EXPECT_EQ(config->cache()->size(), 0u);
  EXPECT_TRUE(has_line(log, LogLevel::Warn, kClient, "failed caching session: not early data capable"));
}

TEST_F(QuicResumption, EmptyParameterPartIsStillOffered) {
  connect();
  auto entry = config_->cache()->lookup("localhost");
  ASSERT_TRUE(entry);
  auto view = decode_cached_session(*entry);
  ASSERT_TRUE(view);
  // Keeps the good session and sets the parameter length to zero, which is a valid entry and
  // decodes to default parameters.
  config_->cache()->store("localhost", encode_cached_session(view->session, {}));

  LogCapture log;
  TestServer server(server_context_);
  auto session = config_->open_session(kQuicV1, "localhost", client_params());
  ASSERT_TRUE(session);
  EXPECT_TRUE(
      has_line(log, LogLevel::Trace, kClient, "attempting resumption (0-RTT) for server: localhost."));
  auto remembered = (*session)->peer_params();
  ASSERT_TRUE(remembered && *remembered);
  EXPECT_EQ(**remembered, TransportParameters{});
}

TEST_F(QuicResumption, UndecodableEntryFallsBackToAFullHandshake) {
  connect();
  auto entry = config_->cache()->lookup("localhost");
  ASSERT_TRUE(entry);
  struct Row {
    const char* name;
    std::vector<std::uint8_t> entry;
  };
  auto view = decode_cached_session(*entry);
  ASSERT_TRUE(view);
  // Each row breaks a different layer: the length framing, the TLS session, the transport
  // parameters.
  const Row rows[] = {
      {"cut", std::vector<std::uint8_t>(entry->begin(), entry->begin() + entry->size() / 2)},
      {"bad session", encode_cached_session(bytes_of("not a session"), view->params)},
      {"bad parameters",
       encode_cached_session(view->session, std::vector<std::uint8_t>{0x03, 0x02, 0x44, 0xaf})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config_->cache()->store("localhost", row.entry);
    // A new capture per row, so a warning from an earlier row cannot satisfy this one.
    LogCapture log;
    auto session = connect({}, false);
    ASSERT_TRUE(session);
    EXPECT_TRUE(
        has_line(log, LogLevel::Warn, kClient, "failed decoding session entry for server localhost: "));
    EXPECT_FALSE(session->zero_rtt_accepted());
    EXPECT_FALSE(SSL_session_reused(session->state().ssl.get()));
    EXPECT_EQ(config_->cache()->lookup("localhost"), row.entry);  // left in place
  }
}

}  // namespace
}  // namespace kuvo_quic
