/*
 * Checks the node delay against loopback peers and a closed port, with targets written as
 * host:port and an optional "/name" for the TLS server name. No handshake is ever completed: an
 * alert sent in reply to the ClientHello is enough to give a delay. The bytes the peer read show
 * which name went out.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/src/diagnostics/node_delay.h"
#include "core/src/diagnostics/tests/loopback_peer.h"
#include "core/src/diagnostics/tls_client_context.h"

namespace kuvocore::diagnostics {
namespace {

using testing::closed_port;
using testing::OnePeer;
using testing::read_some;

// A TLS alert record: fatal, handshake failure.
constexpr std::string_view kAlert("\x15\x03\x03\x00\x02\x02\x28", 7);

SslContext context() {
  auto made = unverified_tls_context();
  EXPECT_TRUE(made) << made.error();
  return std::move(*made);
}

TEST(NodeDelay, OneRoundTripOfTheExchange) {
  const SslContext tls = context();
  std::string hello;
  OnePeer late_alert([&](int fd) {
    hello = read_some(fd);
    // Sets the lower bound checked below: the reply cannot arrive sooner than 300 ms, so a smaller
    // delay would mean that the wait for the answer was not measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::send(fd, kAlert.data(), kAlert.size(), MSG_NOSIGNAL);
  });
  const auto delay = probe_node_delay(fmt::format("127.0.0.1:{}/sni.example", late_alert.port), tls.get());
  EXPECT_GE(delay, 300);
  EXPECT_LT(delay, 2000);
  EXPECT_NE(hello.find("sni.example"), std::string::npos) << "the server name goes out as SNI";
}

TEST(NodeDelay, WithoutAServerNameTheHostIsSent) {
  const SslContext tls = context();
  std::string hello;
  OnePeer peer([&](int fd) {
    // Stored before the alert is sent, so the string is complete once that alert has ended the
    // probe.
    hello = read_some(fd);
    ::send(fd, kAlert.data(), kAlert.size(), MSG_NOSIGNAL);
  });
  // An exchange over loopback can take less than a millisecond, so 0 is a valid delay.
  EXPECT_GE(probe_node_delay(fmt::format("localhost:{}", peer.port), tls.get()), 0);
  EXPECT_NE(hello.find("localhost"), std::string::npos);
}

TEST(NodeDelay, RefusedSilentAndUnusableTargets) {
  const SslContext tls = context();
  // A refusal came back: the address answers, in the time until the reset.
  EXPECT_GE(probe_node_delay(fmt::format("127.0.0.1:{}", closed_port()), tls.get()), 0);
  // Accepted, then nothing said until the read limit: no delay.
  OnePeer silent([](int fd) { read_some(fd); });
  EXPECT_EQ(probe_node_delay(fmt::format("127.0.0.1:{}", silent.port), tls.get()), kDelayFailed);
  // In order: no port, a port that is not a number, a port above 65535, nothing at all, and a name
  // without a host. All must give the failure value.
  for (const char* target : {"127.0.0.1", "127.0.0.1:port", "127.0.0.1:99999", "", "/sni"}) {
    EXPECT_EQ(probe_node_delay(target, tls.get()), kDelayFailed) << target;
  }
}

}  // namespace
}  // namespace kuvocore::diagnostics
