// The client as the build makes it: the socket's buffers as the kernel reports them,
// the refusals of the construction, and the controller its connections get.
#include "kuvo-transport/hysteria2/make_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include "kuvo-common/socket/open_socket.h"
#include "kuvo-quic/new_reno.h"
#include "kuvo-transport/hysteria2/brutal_controller.h"

namespace kuvo_transport {
namespace {

TEST(MakeHysteria2Client, SocketBuffersReadBack) {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  ASSERT_FALSE(kuvo_common::open_socket(socket, asio::ip::udp::v4()));
  const SocketBuffers got = enlarge_socket_buffers(socket.native_handle(), kHysteria2SocketBuffer);
  if (geteuid() == 0) {
    // Forced past the system's cap; the kernel reports twice what it was asked.
    EXPECT_GE(got.receive, kHysteria2SocketBuffer);
    EXPECT_GE(got.send, kHysteria2SocketBuffer);
  } else {
    EXPECT_GT(got.receive, 0);
    EXPECT_GT(got.send, 0);
  }
}

TEST(MakeHysteria2Client, BuildsWithAndWithoutObfuscation) {
  asio::io_context io;
  Hysteria2Settings settings;
  settings.node = {kuvo_common::IpAddr::v4(127, 0, 0, 1), 443};
  settings.server_name = "node.test";
  for (const std::optional<std::string>& obfs :
       {std::optional<std::string>(), std::optional<std::string>("ob")}) {
    settings.obfs_password = obfs;
    EXPECT_TRUE(make_hysteria2_client(settings, io.get_executor(), nullptr));
  }
  auto refused = make_hysteria2_client(settings, asio::any_io_executor(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kuvo_common::fmt_engine_error(refused.error()), "hysteria2: нет среды выполнения для QUIC");
}

// Only the upload rate picks the controller: the rate controller at that rate (never
// under its floor), else the default one; the download rate is what the node is told.
TEST(MakeHysteria2Client, UploadRatePicksTheController) {
  constexpr std::uint64_t kMbps = kBytesPerSecondPerMbps;
  struct Case {
    const char* name;
    std::uint64_t upload_rate;
    std::uint64_t download_rate;
    std::optional<std::uint64_t> brutal_rate;  // none: the default controller
  };
  const Case cases[] = {
      {"no rates", 0, 0, std::nullopt},
      {"download only", 0, 100 * kMbps, std::nullopt},
      {"20 up", 20 * kMbps, 0, 2'500'000},
      {"100 up, 20 down", 100 * kMbps, 20 * kMbps, 12'500'000},
      {"under the floor", 1000, 0, kuvo_transport::hysteria2::kBrutalMinimum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hysteria2Settings outbound;
    outbound.upload_rate = c.upload_rate;
    outbound.download_rate = c.download_rate;
    const kuvo_quic::TransportSettings settings = hysteria2_transport_settings(outbound);
    EXPECT_EQ(settings.congestion_controller != nullptr, c.brutal_rate.has_value());
    const kuvo_quic::CongestionControllerFactory& factory = kuvo_quic::congestion_factory(settings);
    const auto controller = factory.make(std::chrono::nanoseconds(0), 1200);
    const auto* brutal = dynamic_cast<const hysteria2::BrutalController*>(controller.get());
    if (c.brutal_rate) {
      ASSERT_NE(brutal, nullptr);
      EXPECT_EQ(brutal->rate(), *c.brutal_rate);
      EXPECT_EQ(factory.pacing_gain(), hysteria2::BrutalControllerFactory::kPacingGain);
    } else {
      EXPECT_EQ(brutal, nullptr);
      EXPECT_NE(dynamic_cast<const kuvo_quic::NewRenoController*>(controller.get()), nullptr);
    }
  }
}

// The rest of the connections' settings stay the outbound's table whatever the rates.
TEST(MakeHysteria2Client, TransportSettingsTable) {
  Hysteria2Settings outbound;
  outbound.upload_rate = 20 * kBytesPerSecondPerMbps;
  const kuvo_quic::TransportSettings settings = hysteria2_transport_settings(outbound);
  EXPECT_EQ(settings.idle_timeout, std::chrono::milliseconds(30'000));
  EXPECT_EQ(settings.keep_alive, std::chrono::milliseconds(14'000));
  EXPECT_EQ(settings.connection_window, 16'777'216u);
  EXPECT_EQ(settings.peer_bidi_streams, 1024u);
  EXPECT_EQ(settings.peer_uni_streams, 16u);
  EXPECT_EQ(settings.payload_size, 1200u);
  EXPECT_EQ(settings.datagram_queue_bytes, 524'288u);
}

}  // namespace
}  // namespace kuvo_transport
