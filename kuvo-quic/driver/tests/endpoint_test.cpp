// The Endpoint over real UDP on loopback against the quic-test-peer program: connect to
// ALPN h3, echo on streams whose writers and readers are separate coroutines, and close.
#include "kuvo-quic/driver/endpoint.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/socket/open_socket.h"
#include "kuvo-quic/driver/plain_udp_socket.h"
#include "kuvo-quic/tests/test_session.h"
#include "tests/quic_peer/sha256.h"
#include "tests/quic_peer/test_identity.h"

namespace kuvo_quic_test {
namespace {

using namespace kuvo_quic;
using namespace std::chrono_literals;
using asio::ip::udp;

// quic-test-peer on a loopback port, killed when the holder goes.
class PeerOnLoopback {
 public:
  // `switches`: more of quic-test-peer's command line.
  explicit PeerOnLoopback(const quic_peer::PeerIdentity& identity,
                          const std::vector<std::string>& switches = {}) {
    // mkdtemp writes the generated name over the X's, so the pattern has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/kuvo-quic-endpoint-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::ofstream(dir_ / "cert.pem") << identity.cert_pem;
    std::ofstream(dir_ / "key.pem") << identity.key_pem;
    asio::io_context io;
    // Binding to port 0 lets the kernel pick a free port. The number is read while the probe is
    // open, and the probe is closed so that the peer can bind the same port.
    udp::socket probe(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = probe.local_endpoint().port();
    probe.close();
    int out[2];
    // Both pipe ends close at exec, so the peer keeps only the copy made as its standard output.
    // If the pipe fails, ready_ stays false and pid_ stays -1, and the test stops at its ready()
    // check.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{QUIC_TEST_PEER,
                                  "--listen",
                                  "127.0.0.1:" + std::to_string(port_),
                                  "--cert",
                                  (dir_ / "cert.pem").string(),
                                  "--key",
                                  (dir_ / "key.pem").string()};
    args.insert(args.end(), switches.begin(), switches.end());
    pid_ = fork();
    if (pid_ == 0) {
      // Has the kernel kill the peer when the thread that forked it dies, which covers a crash
      // where the destructor does not run.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The duplicate does not inherit close-on-exec, so standard output stays open across execv.
      dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(QUIC_TEST_PEER, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
      // from the test process, which exit() would run and flush a second time.
      _exit(127);
    }
    // While the parent held a write end, the read below would see no end of file after an early
    // exit of the peer, and would sit out the whole poll timeout.
    close(out[1]);
    std::string line;
    // The 10 seconds apply to each byte, not to the whole line. Reading stops at a newline, at end
    // of file or on a timeout, and anything but exactly "ready" leaves the peer not ready.
    pollfd watch{out[0], POLLIN, 0};
    char c;
    while (poll(&watch, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    ready_ = line == "ready";
  }
  ~PeerOnLoopback() {
    // The guard matters because pid_ is -1 when no child was started, and kill(-1) would signal
    // every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaps the child so no zombie stays, and makes sure it has ended before its certificate
      // directory is removed.
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  udp::endpoint address() const { return udp::endpoint(asio::ip::address_v4::loopback(), port_); }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// An endpoint on a loopback socket of `context`; nullptr when the socket cannot be had.
template <class Context>
std::shared_ptr<Endpoint> loopback_endpoint(Context& context) {
  udp::socket socket(context);
  asio::error_code error;
  if (kuvo_common::open_socket(socket, udp::v4())) return nullptr;
  socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), error);
  if (error) return nullptr;
  // The executor comes from whichever context was passed, so the same helper serves the
  // single-threaded io_context tests and the thread pool test.
  return Endpoint::start(context.get_executor(), std::make_unique<PlainUdpSocket>(std::move(socket)));
}

// Runs `body` on `io` until it ends or a wall-clock bound passes; false on the bound.
bool run_bounded(asio::io_context& io, asio::awaitable<void> body, std::chrono::seconds bound) {
  bool done = false;
  std::exception_ptr error;
  // The exception is stored rather than thrown out of the event loop, and is rethrown below, where
  // the test framework reports it.
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  // Each run_one_for call returns after one handler or 100 ms, so the bound is checked even while
  // the network is silent.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
  if (error) std::rethrow_exception(error);
  return done;
}

// `payload` up one new stream with its end, and what comes back down to the end.
asio::awaitable<std::vector<std::uint8_t>> echo_on_one_stream(std::shared_ptr<EndpointConnection> connection,
                                                              std::vector<std::uint8_t> payload) {
  // On a failure the bytes received so far are returned, so a caller sees the error as a mismatch
  // with its payload.
  std::vector<std::uint8_t> echoed;
  auto id = co_await connection->open_bi();
  if (!id) co_return echoed;
  auto written = co_await connection->write(*id, payload);
  if (written) written = co_await connection->finish(*id);
  std::vector<std::uint8_t> buffer(16 * 1024);
  // A failed write or finish skips the reading. Nothing is read before the whole payload has been
  // taken, unlike in the tests that run a separate writer and reader.
  while (written) {
    auto r = co_await connection->read(*id, buffer);
    if (!r) break;
    // Bytes are appended before fin is looked at, so data delivered together with the end would
    // still count.
    echoed.insert(echoed.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r->bytes));
    if (r->fin) break;
  }
  co_return echoed;
}

TEST(QuicEndpoint, EchoesOnConcurrentStreamsOverLoopbackAndCloses) {
  auto identity = quic_peer::make_test_identity();
  ASSERT_TRUE(identity);
  PeerOnLoopback peer(*identity);
  ASSERT_TRUE(peer.ready());
  asio::io_context io;
  auto endpoint = loopback_endpoint(io);
  ASSERT_TRUE(endpoint);
  TestSession made = open_test_session(identity->cert_pem, quic_peer::kTestServerName, {}, 21);
  ASSERT_TRUE(made.session);

  constexpr int kStreams = 8;
  std::vector<std::uint8_t> payload(256 * 1024);
  // i * 7 alone repeats every 256 bytes. The added i >> 9 shifts the pattern every 512 bytes:
  // index 0 gives 0, index 512 gives 3585, which is 1 as a byte. Neighbouring blocks that swap
  // places therefore change the hash.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  const std::string expected = quic_peer::sha256_hex(payload);
  std::vector<std::string> hashes(kStreams);
  std::optional<CloseReason> reason;

  // The coroutine reaches its captures through this lambda object, so it is a named local that
  // outlives the run; a temporary would be gone after the first suspension.
  auto body = [&]() -> asio::awaitable<void> {
    auto connection = co_await endpoint->connect(peer.address(), std::move(made.session), made.ids, {});
    if (!connection) co_return;
    int finished = 0;
    kuvo_common::runtime::Notify all_read;
    for (int i = 0; i < kStreams; ++i) {
      auto id = co_await (*connection)->open_bi();
      if (!id) co_return;
      // The writer runs on its own; the reader awaits every byte of the echo.
      asio::co_spawn(
          io,
          [&, c = *connection, id = *id]() -> asio::awaitable<void> {
            // The writer's errors are not reported here. A stream cut short shows as a wrong hash
            // on the reading side.
            auto written = co_await c->write(id, payload);
            if (written) co_await c->finish(id);
          },
          asio::detached);
      // c, id and i are copied because the loop moves on before the reader ends. finished and
      // all_read live in the frame of body, which waits below until the last reader has notified
      // it.
      asio::co_spawn(
          io,
          [&, c = *connection, id = *id, i]() -> asio::awaitable<void> {
            quic_peer::Sha256 hash;
            std::vector<std::uint8_t> buffer(32 * 1024);
            for (;;) {
              auto r = co_await c->read(id, buffer);
              if (!r) break;
              hash.update(std::span(buffer).first(r->bytes));
              if (r->fin) break;
            }
            hashes[i] = hash.hex();
            // A reader that failed is counted too, so one broken stream cannot leave body waiting.
            // A plain int is enough because one thread runs io.
            if (++finished == kStreams) all_read.notify_one();
          },
          asio::detached);
    }
    co_await all_read.notified();
    co_await (*connection)->close(0, "done");
    // The handle is still held here, which keeps the close reason readable after the close.
    reason = co_await (*connection)->close_reason();
  };
  ASSERT_TRUE(run_bounded(io, body(), 30s));
  for (const auto& h : hashes) EXPECT_EQ(h, expected);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, CloseKind::Application);
  EXPECT_FALSE(reason->by_peer);
  endpoint->stop();
}

TEST(QuicEndpoint, DatagramsEchoAndAWaitingReadFailsAtClose) {
  auto identity = quic_peer::make_test_identity();
  ASSERT_TRUE(identity);
  // The peer has to accept datagrams, since max_datagram_size() is 0 otherwise.
  PeerOnLoopback peer(*identity, {"--datagrams", "65535"});
  ASSERT_TRUE(peer.ready());
  asio::io_context io;
  auto endpoint = loopback_endpoint(io);
  ASSERT_TRUE(endpoint);
  TestSession made = open_test_session(identity->cert_pem, quic_peer::kTestServerName, {}, 25);
  ASSERT_TRUE(made.session);
  std::size_t largest = 0;
  std::optional<DatagramError> too_large;
  std::vector<std::vector<std::uint8_t>> echoed;
  std::optional<std::uint64_t> uni;
  std::optional<DatagramError> waiting_read;
  auto body = [&]() -> asio::awaitable<void> {
    auto connection = co_await endpoint->connect(peer.address(), std::move(made.session), made.ids, {});
    if (!connection) co_return;
    auto c = *connection;
    largest = co_await c->max_datagram_size();
    // One byte over the limit has to be refused at once with TooLarge, which also shows that the
    // reported size is exact and not merely a safe guess.
    auto refused = co_await c->send_datagram(std::vector<std::uint8_t>(largest + 1, 1));
    if (!refused) too_large = refused.error();
    for (std::uint8_t i = 0; i < 3; ++i) {
      // Each datagram is filled with its own index, 0, 1 or 2, so the later comparison checks the
      // order as well as the content.
      auto queued = co_await c->send_datagram(std::vector<std::uint8_t>(largest, i));
      if (!queued) co_return;
    }
    // Loopback loses nothing: all three come back.
    while (echoed.size() < 3) {
      auto d = co_await c->read_datagram();
      if (!d) co_return;
      echoed.push_back(std::move(*d));
    }
    auto id = co_await c->open_uni();
    if (id) uni = *id;
    kuvo_common::runtime::Notify read_ended;
    asio::co_spawn(
        io,
        [&, c]() -> asio::awaitable<void> {
          // The three echoes were already taken, so no datagram is left and this read has to wait
          // until the close ends it.
          auto d = co_await c->read_datagram();
          if (!d) waiting_read = d.error();
          read_ended.notify_one();
        },
        asio::detached);
    // Lets the read reach its wait first.
    asio::steady_timer pause(io, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_await c->close(0, "done");
    // Keeps this frame, and with it read_ended, alive until the spawned reader has finished using
    // it.
    co_await read_ended.notified();
  };
  ASSERT_TRUE(run_bounded(io, body(), 30s));
  // QUIC paths carry packets of at least 1200 bytes, and header, frame type and authentication tag
  // take far less than 100 of them.
  EXPECT_GT(largest, 1100u);
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->kind, DatagramErrorKind::TooLarge);
  ASSERT_EQ(echoed.size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(echoed[i], std::vector<std::uint8_t>(largest, i));
  EXPECT_EQ(uni, 2u);  // the client's first unidirectional stream
  ASSERT_TRUE(waiting_read);
  EXPECT_EQ(waiting_read->kind, DatagramErrorKind::ConnectionLost);
  endpoint->stop();
}

TEST(QuicEndpoint, ADraftOnlyPeerBehindARetryGetsOneNewAttemptThatCompletes) {
  auto identity = quic_peer::make_test_identity();
  ASSERT_TRUE(identity);
  // The peer speaks only 0xff00001d, draft 29 (0x1d is 29), so the first attempt ends in a Version
  // Negotiation. The new attempt must then also get through a Retry.
  PeerOnLoopback peer(*identity, {"--versions", "0xff00001d", "--retry", "once"});
  ASSERT_TRUE(peer.ready());
  asio::io_context io;
  auto endpoint = loopback_endpoint(io);
  ASSERT_TRUE(endpoint);
  TestSession made = open_test_session(identity->cert_pem, quic_peer::kTestServerName, {}, 24);
  ASSERT_TRUE(made.session);
  std::vector<std::uint32_t> versions_opened;
  Endpoint::ReattemptOpener reopen =
      [&](std::uint32_t version) -> std::expected<Endpoint::Reattempt, QuicTlsError> {
    // Records each call of the opener, so the comparison at the end proves both the version asked
    // for and that there was exactly one new attempt.
    versions_opened.push_back(version);
    // The source id goes into the transport parameters of the new session and is also returned
    // with it. Both must come from the same draw, because the peer checks the parameter against
    // the id in the packets.
    const ConnectionIds ids = random_connection_ids(25);
    auto session = made.config->open_session(version, quic_peer::kTestServerName,
                                             client_transport_parameters({}, ids.source));
    if (!session) return std::unexpected(session.error());
    return Endpoint::Reattempt{std::move(*session), ids};
  };
  const std::vector<std::uint8_t> payload(20'000, 0x3c);
  std::vector<std::uint8_t> echoed;
  auto body = [&]() -> asio::awaitable<void> {
    auto connection =
        co_await endpoint->connect(peer.address(), std::move(made.session), made.ids, {}, reopen);
    if (!connection) co_return;
    echoed = co_await echo_on_one_stream(*connection, payload);
  };
  ASSERT_TRUE(run_bounded(io, body(), 30s));
  EXPECT_EQ(versions_opened, std::vector<std::uint32_t>{kQuicDraft29});
  EXPECT_EQ(echoed, payload);
  endpoint->stop();
}

// The plain socket, refusing every fourth send as full; it counts the refused datagrams
// and how many of them were the very next one offered.
class OftenFullSocket final : public UdpSocketInterface {
 public:
  explicit OftenFullSocket(std::unique_ptr<UdpSocketInterface> inner) : inner_(std::move(inner)) {}
  std::string debug_text() const override { return "OftenFullSocket"; }
  // The poller watches the real socket, which is normally writable, so a made-up refusal is
  // followed by a prompt new try.
  std::unique_ptr<UdpPoller> create_poller() override { return inner_->create_poller(); }
  std::expected<void, asio::error_code> try_send(const UdpTransmit& transmit) override {
    const std::vector<std::uint8_t> bytes(transmit.contents.begin(), transmit.contents.end());
    // The send after a refusal is let through and not counted in sends_. Sends 1 to 3 pass, 4 is
    // refused, its repeat passes, 5 to 7 pass and 8 is refused. A different datagram in the
    // repeat's place clears refused_ without raising reoffered, so the two totals drift apart.
    if (refused_) {
      if (bytes == *refused_) ++reoffered;
      refused_.reset();
    } else if (++sends_ % 4 == 0) {
      // Stored as a copy, since the transmit only views bytes owned by the caller.
      refused_ = bytes;
      ++refused;
      return std::unexpected(asio::error::would_block);
    }
    return inner_->try_send(transmit);
  }
  UdpReceivePoll poll_receive(std::span<const std::span<std::uint8_t>> buffers,
                              std::span<UdpReceiveMeta> meta) override {
    return inner_->poll_receive(buffers, meta);
  }
  std::expected<udp::endpoint, asio::error_code> local_address() const override {
    return inner_->local_address();
  }
  std::size_t max_transmit_segments() const override { return 1; }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return inner_->may_fragment(); }

  bool holds_refused() const { return refused_.has_value(); }
  int refused = 0;
  int reoffered = 0;

 private:
  std::unique_ptr<UdpSocketInterface> inner_;
  std::optional<std::vector<std::uint8_t>> refused_;
  int sends_ = 0;
};

TEST(QuicEndpoint, AFullSocketDelaysTheDatagramInsteadOfDroppingIt) {
  auto identity = quic_peer::make_test_identity();
  ASSERT_TRUE(identity);
  PeerOnLoopback peer(*identity);
  ASSERT_TRUE(peer.ready());
  asio::io_context io;
  udp::socket socket(io);
  ASSERT_FALSE(kuvo_common::open_socket(socket, udp::v4()));
  socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto full = std::make_unique<OftenFullSocket>(std::make_unique<PlainUdpSocket>(std::move(socket)));
  // Taken before ownership moves into the endpoint. The counters can be read through it as long as
  // the endpoint lives, and the local handle holds it to the end of the test.
  OftenFullSocket& watched = *full;
  auto endpoint = Endpoint::start(io.get_executor(), std::move(full));
  TestSession made = open_test_session(identity->cert_pem, quic_peer::kTestServerName, {}, 23);
  ASSERT_TRUE(made.session);
  std::vector<std::uint8_t> payload(64 * 1024, 0x5a);
  std::vector<std::uint8_t> echoed;
  auto body = [&]() -> asio::awaitable<void> {
    auto connection = co_await endpoint->connect(peer.address(), std::move(made.session), made.ids, {});
    if (!connection) co_return;
    echoed = co_await echo_on_one_stream(*connection, payload);
  };
  ASSERT_TRUE(run_bounded(io, body(), 30s));
  // The last refusal may still wait for the socket.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (watched.holds_refused() && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
  EXPECT_EQ(echoed, payload);
  // Without at least one refusal the equality below would hold as 0 == 0 and prove nothing.
  EXPECT_GT(watched.refused, 0);
  // Equal counts mean that each refused datagram was the very next one offered, neither dropped
  // nor overtaken.
  EXPECT_EQ(watched.reoffered, watched.refused);
  endpoint->stop();
}

TEST(QuicEndpoint, StopEndsItsLoopsSoTheEndpointAndSocketGo) {
  auto identity = quic_peer::make_test_identity();
  ASSERT_TRUE(identity);
  PeerOnLoopback peer(*identity);
  ASSERT_TRUE(peer.ready());
  asio::io_context io;
  // Idle, and with a closed connection: both must let the endpoint go.
  for (const bool connect : {false, true}) {
    io.restart();  // the previous round ran out of work
    auto endpoint = loopback_endpoint(io);
    ASSERT_TRUE(endpoint);
    TestSession made = open_test_session(identity->cert_pem, quic_peer::kTestServerName, {}, 24);
    ASSERT_TRUE(made.session);
    if (connect) {
      auto body = [&]() -> asio::awaitable<void> {
        auto connection = co_await endpoint->connect(peer.address(), std::move(made.session), made.ids, {});
        // The connection handle goes with this coroutine's frame, so it does not keep the endpoint
        // alive in the check below.
        if (connection) co_await (*connection)->close(0, "");
      };
      ASSERT_TRUE(run_bounded(io, body(), 30s));
    }
    // A weak pointer observes the endpoint without holding it. Once the local handle is reset,
    // only work still pending in io can own it, so expiry shows that the loops have ended.
    std::weak_ptr<Endpoint> watch = endpoint;
    endpoint->stop();
    endpoint.reset();
    // The endpoint's timer runs until a closing connection is done, so the second round needs time
    // after stop() and io must keep running for it.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!watch.expired() && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
    EXPECT_TRUE(watch.expired()) << (connect ? "after a connection" : "idle");
  }
}

TEST(QuicEndpoint, HundredTwentyEightCoroutinesOnAThreadPoolEachWithItsStream) {
  // Every caller runs on a pool of four threads and posts to the endpoint's strand: under
  // the sanitizer this shows no race, and every stream finishing shows no lost wake-up.
  auto identity = quic_peer::make_test_identity();
  ASSERT_TRUE(identity);
  PeerOnLoopback peer(*identity);
  ASSERT_TRUE(peer.ready());
  asio::thread_pool pool(4);
  // The pool's threads are already running, so the receive loop can start before this call
  // returns.
  auto endpoint = loopback_endpoint(pool);
  ASSERT_TRUE(endpoint);
  TestSession made = open_test_session(identity->cert_pem, quic_peer::kTestServerName, {}, 22);
  ASSERT_TRUE(made.session);

  constexpr int kFlows = 128;
  std::vector<std::uint8_t> payload(32 * 1024);
  // The added i >> 8 makes the 128 blocks of 256 bytes differ: index 0 gives 0, index 256 gives
  // 3329, which is 1 as a byte.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
  std::atomic<int> matched{0};
  std::promise<void> all_done;
  std::atomic<int> ended{0};
  // Each flow takes its handle by value, so the connection stays open until the last flow ends,
  // even though the coroutine that connected returns right after spawning them.
  auto flow = [&](std::shared_ptr<EndpointConnection> c) -> asio::awaitable<void> {
    auto id = co_await c->open_bi();
    // Starts as an error, so a failed open_bi() skips the writing and reading but still reaches
    // the count at the end.
    std::expected<void, StreamError> sent = std::unexpected(StreamError{});
    if (id) sent = co_await c->write(*id, payload);
    if (sent) sent = co_await c->finish(*id);
    if (sent) {
      std::vector<std::uint8_t> received;
      std::vector<std::uint8_t> buffer(8 * 1024);
      for (;;) {
        auto r = co_await c->read(*id, buffer);
        if (!r) break;
        received.insert(received.end(), buffer.begin(),
                        buffer.begin() + static_cast<std::ptrdiff_t>(r->bytes));
        if (r->fin) break;
      }
      // Raised before ended, so when the last flow fulfils the promise the matches of all flows
      // are already in.
      if (received == payload) ++matched;
    }
    // The atomic increment gives each flow its own number, so only the one that gets 128 sets the
    // promise; setting it twice would throw.
    if (++ended == kFlows) all_done.set_value();
  };
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        auto connection = co_await endpoint->connect(peer.address(), std::move(made.session), made.ids, {});
        if (!connection) {
          // Releases the waiting main thread at once instead of after 60 seconds. matched is then
          // 0 and the test fails on that.
          all_done.set_value();
          co_return;
        }
        for (int i = 0; i < kFlows; ++i) asio::co_spawn(pool, flow(*connection), asio::detached);
      },
      asio::detached);
  // EXPECT rather than ASSERT, so a timeout still reaches the stop and join below.
  EXPECT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(matched.load(), kFlows);
  endpoint->stop();
  pool.stop();
  // The flows use payload, the counters and the promise by reference, so the pool's threads must
  // have ended before these locals are destroyed.
  pool.join();
}

}  // namespace
}  // namespace kuvo_quic_test
