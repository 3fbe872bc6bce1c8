// The dispatcher's direct branches between two namespaces: a connect that is never
// answered, and DNS through a direct association to dnsmasq in the outside namespace.
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-common/socket_protector.h"
#include "kuvo-transport/outbound.h"
#include "kuvo-tun/system/bypass.h"
#include "tests/lib/netns.h"
#include "tests/lib/run_coro.h"

namespace kuvo_transport {
namespace {

using kuvo_common::fmt_engine_error;
using kuvo_common::IpAddr;
using kuvo_common::TargetHost;
using kuvo_test::EnterNetns;
using kuvo_test::Netns;

class OutboundNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
    auto a = Netns::create("ocli");
    auto b = Netns::create("oout");
    ASSERT_TRUE(a && b);
    client_ = std::move(*a);
    outside_ = std::move(*b);
    ASSERT_TRUE(kuvo_test::link_veth(*client_, "10.79.0.1/24", *outside_, "10.79.0.2/24"));
    ASSERT_EQ(client_->run({"ip", "route", "add", "default", "via", "10.79.0.2", "dev", "veth0"}), 0);
    kuvo_common::install_socket_protector(kuvo_tun::UplinkBinder(kuvo_tun::Uplink{"veth0", 0}));
  }
  // Runs after a skipped or failed SetUp too, when the namespaces may still be null, so it touches
  // only the protector.
  void TearDown() override { kuvo_common::install_socket_protector(std::nullopt); }

  // Lists the client's TCP sockets whose SYN is still unanswered. Addresses and ports are printed
  // as numbers, so the test can search the text for them.
  std::string syn_sent() const {
    return client_->output({"ss", "-tnH", "state", "syn-sent"}).value_or("<ss failed>");
  }

  std::unique_ptr<Netns> client_, outside_;
};

// The outside namespace does not forward, so a SYN to an address behind it is dropped
// without an answer: the connect hangs until the dispatcher's limit.
TEST_F(OutboundNetns, UnansweredConnectTimesOutAtTenSecondsOnTheClock) {
  kuvo_common::runtime::ManualClock clock;
  asio::io_context io;
  std::optional<kuvo_common::EngineResult<ProxyStream>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await connect_tcp(std::nullopt, DirectOutbound{},
                                            TargetHost(IpAddr::v4(10, 80, 0, 9)), 443, clock));
      },
      asio::detached);
  // Keeps io.run() from returning while nothing is queued, so the runner is still there when the
  // clock is moved.
  auto guard = asio::make_work_guard(io);
  // A network namespace belongs to a thread. The coroutine's body first runs inside io.run(),
  // after the thread has entered the client side, so its socket is made there.
  std::thread runner([&] {
    EnterNetns in(*client_);
    io.run();
  });

  // Polls in real time for up to 500 x 10 ms, about five seconds, and returns the last state of
  // the condition.
  const auto wait_for = [](auto&& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  // Both must hold before time moves: the SYN is out, and the one sleeper is there. Advancing
  // before the wait is set would count its ten seconds from a later start.
  EXPECT_TRUE(wait_for([&] {
    return clock.sleepers() == 1 && syn_sent().find("10.80.0.9:443") != std::string::npos;
  })) << syn_sent();
  clock.advance(std::chrono::milliseconds(9999));
  // Real time, giving the runner thread a chance to finish if the limit had fired a millisecond
  // early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(result.has_value()) << "gave up before the limit";
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(wait_for([&] { return result.has_value(); }));
  guard.reset();
  io.stop();
  // The join comes before the first ASSERT: one that returned with the thread still joinable would
  // end the whole program. That is why the checks above are EXPECTs.
  runner.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), kuvo_common::EngineErrorKind::Timeout);
  EXPECT_EQ(fmt_engine_error(result->error()), "вышло время: прямой выход: адрес не отвечает");
  EXPECT_EQ(syn_sent().find("10.80.0.9"), std::string::npos) << "the attempt's socket is still open";
}

// Builds a DNS query for the A record of kuvo.test: a 12-byte header with the id, the
// recursion-desired flag and one question, then each label behind its length, a zero for the root,
// type 1 and class 1. That makes 12 + 10 + 1 + 4 = 27 bytes.
std::vector<std::uint8_t> a_query(std::uint16_t id) {
  std::vector<std::uint8_t> q = {
      static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view label : {"kuvo", "test"}) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// One receive, in a form the kit's select takes (a default-constructible result).
asio::awaitable<std::optional<kuvo_common::EngineResult<UdpReceived>>> receive(
    UdpAssociation& association, std::span<std::uint8_t> buffer) {
  co_return co_await udp_recv_from(association, buffer);
}

TEST_F(OutboundNetns, DnsQueryThroughADirectAssociation) {
  // The namespace's name keeps the pid file apart from that of another namespace.
  const std::string pid_file = "/tmp/kuvo-dnsmasq-" + outside_->name() + ".pid";
  auto dnsmasq = outside_->start({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                  "--bind-interfaces", "--listen-address=10.79.0.2", "--port=53",
                                  "--address=/kuvo.test/10.1.2.3", "--pid-file=" + pid_file});
  ASSERT_GT(dnsmasq.pid(), 0);

  // Carries an error out of the thread below, since an ASSERT inside the lambda would leave only
  // the lambda.
  std::optional<std::string> failure;
  std::vector<std::uint8_t> answer;
  std::optional<UdpReceived> from;
  // A thread of its own keeps the change of namespace away from the test's thread. It is joined at
  // once, so the captured locals outlive it.
  std::thread([&] {
    EnterNetns in(*client_);
    kuvo_common::runtime::SystemClock clock;
    const TargetHost server(IpAddr::v4(10, 79, 0, 2));
    kuvo_test::run_coro([&]() -> asio::awaitable<int> {
      auto association = co_await open_udp(DirectOutbound{}, server, 53);
      if (!association) {
        failure = fmt_engine_error(association.error());
        co_return 0;
      }
      // dnsmasq may not listen yet: ask again each second for a while.
      std::array<std::uint8_t, 512> buffer{};
      for (std::uint16_t attempt = 1; attempt <= 10; ++attempt) {
        const auto query = a_query(attempt);
        auto sent = co_await udp_send_to(*association, server, 53, query);
        if (!sent) {
          failure = fmt_engine_error(sent.error());
          co_return 0;
        }
        auto got = co_await kuvo_common::runtime::with_timeout(clock, std::chrono::seconds(1),
                                                               receive(*association, buffer));
        // Empty means the second ran out, so the query is sent again under the next id; ten tries
        // allow about ten seconds.
        if (!got) continue;
        // Two layers to take off: the timeout's, then the optional that receive() adds. What
        // remains is the result or the error.
        auto& received = **got;
        if (!received) {
          failure = fmt_engine_error(received.error());
          co_return 0;
        }
        from = *received;
        answer.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received->size));
        co_return 0;
      }
      failure = "no answer";
      co_return 0;
    }());
  }).join();
  std::remove(pid_file.c_str());

  ASSERT_FALSE(failure.has_value()) << *failure;
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(from->source, TargetHost(IpAddr::v4(10, 79, 0, 2)));
  EXPECT_EQ(from->port, 53);
  // Twelve header bytes and a four-byte address are the least that the reads below touch.
  ASSERT_GE(answer.size(), 12u + 4u);
  EXPECT_EQ(answer[3] & 0x0f, 0) << "rcode";
  EXPECT_EQ(answer[7], 1) << "one answer";
  // With one A record and nothing after it, the message ends in the address itself.
  const std::vector<std::uint8_t> tail(answer.end() - 4, answer.end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{10, 1, 2, 3}));
}

}  // namespace
}  // namespace kuvo_transport
