// The direct race against the kernel: addresses behind a namespace that drops what it
// cannot deliver never answer, a closed port on the peer refuses at once. tcpdump on
// the client's link shows when each address got its first SYN.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-transport/direct_race.h"
#include "tests/lib/netns.h"

namespace kuvo_transport {
namespace {

using kuvo_common::EngineResult;
using kuvo_common::IpAddr;
using kuvo_common::SocketAddr;
using kuvo_test::EnterNetns;
using kuvo_test::Netns;
using Ms = std::chrono::milliseconds;

// Two namespaces joined by a veth pair, with races run from the client side. Both live in the
// fixture, so they outlast the race thread and any capture on the link.
class DirectRaceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
    auto a = Netns::create("rcli");
    auto b = Netns::create("rout");
    ASSERT_TRUE(a && b);
    client_ = std::move(*a);
    outside_ = std::move(*b);
    ASSERT_TRUE(kuvo_test::link_veth(*client_, "10.81.0.1/24", *outside_, "10.81.0.2/24"));
    // Without a default route the kernel would reject 10.90.0.x as unreachable at once, and no SYN
    // would reach the link.
    ASSERT_EQ(client_->run({"ip", "route", "add", "default", "via", "10.81.0.2", "dev", "veth0"}), 0);
  }

  struct Outcome {
    EngineResult<DirectRaceWinner> result;
    Ms took;
  };

  // Runs one race inside the client namespace on the system clock.
  Outcome race(DirectRacePlan plan) {
    std::optional<Outcome> outcome;
    // Entering the namespace affects only this thread, so the test's own thread stays where it
    // was. The join makes `outcome` ready to read.
    std::thread([&] {
      EnterNetns in(*client_);
      asio::io_context io;
      kuvo_common::runtime::SystemClock clock;
      const auto start = std::chrono::steady_clock::now();
      // co_spawn passes a default-constructed result along with an exception; the optional
      // provides one whatever the winner type allows. The lambda is named because the coroutine
      // reads its captures through it until io.run() returns.
      auto run = [&]() -> asio::awaitable<std::optional<EngineResult<DirectRaceWinner>>> {
        co_return co_await race_direct(std::move(plan), {}, clock);
      };
      auto done = asio::co_spawn(io, run(), asio::use_future);
      // Returns once no work is left, so get() does not block and `took` also covers whatever the
      // race leaves pending.
      io.run();
      outcome.emplace(Outcome{std::move(*done.get()),
                              std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start)});
    }).join();
    return std::move(*outcome);
  }

  std::unique_ptr<Netns> client_, outside_;
};

// First SYN time (seconds, as tcpdump prints them) per destination, from a capture file.
std::map<std::string, double> first_syns(const std::string& file) {
  std::map<std::string, double> first;
  const auto text = kuvo_test::command_output({"tcpdump", "-r", file, "-n", "-tt"});
  // A capture that cannot be read gives an empty map, which the caller sees as addresses without a
  // SYN.
  if (!text) return first;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // "1734412345.123456 IP 10.81.0.1.40000 > 10.90.0.1.443: Flags [S], ..."
    std::istringstream words(line);
    double at = 0;
    std::string ip, from, arrow, to;
    if (!(words >> at >> ip >> from >> arrow >> to)) continue;
    // The closing bracket matters: a SYN-ACK prints as "Flags [S.]", passes the capture filter and
    // must not count.
    if (line.find("Flags [S]") == std::string::npos) continue;
    to = to.substr(0, to.rfind('.'));  // drop the port and the colon
    // emplace keeps the earliest entry, so retransmitted SYNs to the same address do not move its
    // time.
    first.emplace(to, at);
  }
  return first;
}

TEST_F(DirectRaceNetns, SilentAddressesAreTried400MsApartUntilTheLimit) {
  const std::string capture = "/tmp/kuvo-race-" + client_->name() + ".pcap";
  // -U writes each packet to the file as it is caught, so little can be lost when tcpdump is
  // stopped.
  auto dump =
      client_->start({"tcpdump", "-i", "veth0", "-n", "-U", "-w", capture, "tcp[tcpflags] & tcp-syn != 0"});
  ASSERT_GT(dump.pid(), 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // tcpdump attaches

  const std::vector<std::string> order = {"10.90.0.1", "10.90.0.2", "10.90.0.3", "10.90.0.4"};
  DirectRacePlan plan{
      {IpAddr::v4(10, 90, 0, 1), 443},
      {{IpAddr::v4(10, 90, 0, 2), 443}, {IpAddr::v4(10, 90, 0, 3), 443}, {IpAddr::v4(10, 90, 0, 4), 443}},
      std::nullopt,
      443};
  const Outcome outcome = race(std::move(plan));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  dump.stop();

  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(kuvo_common::fmt_engine_error(outcome.result.error()),
            "вышло время: прямой выход: адрес не отвечает");
  // All four addresses stay silent, so the race should last about its 10 second limit; the upper
  // bound leaves room for a slow machine.
  EXPECT_GE(outcome.took, Ms(9'900));
  EXPECT_LT(outcome.took, Ms(13'000));

  const auto syns = first_syns(capture);
  std::remove(capture.c_str());
  for (const auto& address : order) ASSERT_TRUE(syns.contains(address)) << address << " got no SYN";
  // Steps of 400 ms put the first SYNs near 0, 0.4, 0.8 and 1.2 seconds. The bounds allow for
  // scheduling delay, yet fail if two addresses start together or a step is skipped or doubled
  // beyond 0.9.
  for (std::size_t i = 1; i < order.size(); ++i) {
    const double gap = syns.at(order[i]) - syns.at(order[i - 1]);
    EXPECT_GT(gap, 0.25) << order[i];
    EXPECT_LT(gap, 0.9) << order[i];
  }
}

TEST_F(DirectRaceNetns, RefusedPrimaryWithoutCandidatesFailsAtOnce) {
  // Nothing listens on port 9 in the outside namespace, so its kernel answers with a reset instead
  // of silence.
  const Outcome outcome = race({{IpAddr::v4(10, 81, 0, 2), 9}, {}, std::nullopt, 9});
  ASSERT_FALSE(outcome.result);
  const auto* io = outcome.result.error().io_error();
  ASSERT_NE(io, nullptr) << kuvo_common::fmt_engine_error(outcome.result.error());
  EXPECT_EQ(io->kind(), kuvo_common::IoErrorKind::ConnectionRefused);
  // The limit lies below one 400 ms step, so a race that waited even once before giving up would
  // fail here.
  EXPECT_LT(outcome.took, Ms(300)) << "waited for a stagger";
}

}  // namespace
}  // namespace kuvo_transport
