/*
 * Runs the direct node probe against loopback peers and checks how it classifies a closed port, a
 * connection reset during the handshake and an answer that is not TLS. Peers that keep the first
 * bytes they read also show whether the ClientHello names the server. A target that is only a
 * reason text is covered as well, and needs no peer.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/src/diagnostics/node_probe.h"
#include "core/src/diagnostics/tests/loopback_peer.h"

namespace kuvocore::diagnostics {
namespace {

using kuvo_common::Fd;
using kuvo_common::IpAddr;
using testing::closed_port;
using testing::OnePeer;
using testing::read_some;

ProbeAddress loopback(std::uint16_t port, std::string name = "node.example") {
  return {.address = {*IpAddr::parse("127.0.0.1"), port}, .server_name = std::move(name)};
}

TEST(NodeProbe, ClassifiesHowTheNodeFailed) {
  const std::uint16_t closed = closed_port();
  const auto refused = probe_node_direct(loopback(closed));
  EXPECT_EQ(refused.kind, ProbeClass::TcpRefused);
  EXPECT_EQ(refused.label, fmt::format("127.0.0.1:{}", closed));
  EXPECT_EQ(refused.text, "Connection refused");

  // Declared outside the block because the peer's thread writes it; the end of the block joins
  // that thread, so the checks below read a finished string.
  std::string hello;
  {
    OnePeer cutter([&](int fd) {
      hello = read_some(fd);
      // Lingering with a time of zero makes the close send a reset in place of an orderly end. The
      // close itself follows when the peer drops its descriptor after this function returns.
      const linger abort_close{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    });
    const auto cut = probe_node_direct(loopback(cutter.port));
    EXPECT_EQ(cut.kind, ProbeClass::TlsReset) << cut.text;
    EXPECT_EQ(cut.text, "Connection reset by peer");
  }
  // A TLS record carrying a ClientHello that names the node.
  ASSERT_GT(hello.size(), 5u);
  // 0x16 is the handshake type in the five-byte TLS record header; the size check above makes sure
  // that something follows that header.
  EXPECT_EQ(hello[0], '\x16');
  EXPECT_NE(hello.find("node.example"), std::string::npos);

  OnePeer talker([](int fd) {
    read_some(fd);
    // TCP works and bytes do arrive, but they are no TLS record, so the handshake fails without a
    // timeout or reset. The wording comes from the TLS library, hence only a non-empty text is
    // required.
    const std::string_view answer = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  const auto plain = probe_node_direct(loopback(talker.port));
  EXPECT_EQ(plain.kind, ProbeClass::TlsFailed) << plain.text;
  EXPECT_FALSE(plain.text.empty());
}

TEST(NodeProbe, AnAddressWithoutANameGoesWithoutSni) {
  std::string hello;
  {
    OnePeer peer([&](int fd) { hello = read_some(fd); });
    // The result is ignored, since the peer hangs up without an answer and only the hello matters.
    // Server names in TLS may not be IP literals, so the address must not appear there.
    probe_node_direct(loopback(peer.port, ""));
  }
  ASSERT_GT(hello.size(), 5u);
  EXPECT_EQ(hello.find("127.0.0.1"), std::string::npos);
}

TEST(NodeProbe, AReasonIsReportedForTheNode) {
  EXPECT_EQ(probe_node_direct(std::string("hysteria2 ходит по UDP")),
            (ProbeOutcome{ProbeClass::NotProbed, "нода", 0, 0, "hysteria2 ходит по UDP"}));
}

}  // namespace
}  // namespace kuvocore::diagnostics
