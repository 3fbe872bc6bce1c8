// A naive CONNECT stream over a connection to the scripted python3-h2 server on loopback
// (plain TCP in place of TLS): what the wire shows while the node holds its reply.
#include "kuvo-transport/naive/naive_stream.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-transport/naive/setup.h"
#include "kuvo-transport/naive/tests/script_server.h"
#include "kuvo-transport/naive/tests/tcp_byte_stream.h"

namespace kuvo_transport::naive {
namespace {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineResult;
using kuvo_common::IoError;

// The set-up's HTTP/2 handshake and driver on a plain TCP connection to the server.
asio::awaitable<EngineResult<NaiveConnection>> script_connection(NaiveClient* client, std::uint16_t port) {
  asio::ip::tcp::socket socket(rt::worker_executor(client->executor()));
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.set_option(asio::ip::tcp::no_delay(true));
  TlsSession session{std::make_unique<testing::TcpByteStream>(std::move(socket)), "h2", false, false};
  co_return co_await naive_h2_handshake(client, std::move(session), new_attempt(*client));
}

TEST(NaiveStreamReply, AReplyHeldPastTheProbePutsOnePingOnTheWire) {
  testing::ScriptServer server("hold:3000");
  auto runtime = rt::Runtime::create(2).value();
  rt::SystemClock clock;
  NaiveSettings settings;
  settings.node = {kuvo_common::IpAddr::v4(127, 0, 0, 1), server.port()};
  const std::uint16_t port = server.port();
  auto client =
      std::make_shared<NaiveClient>(settings, runtime->executor(), &clock, TlsConnect{}, TcpConnect{},
                                    [port](NaiveClient* c) { return script_connection(c, port); });

  // No round trip is known yet, so the probe is due 2 s after the request; the reply
  // comes at 3 s.
  using Read = std::expected<std::size_t, IoError>;
  auto read = runtime->block_on([](std::shared_ptr<NaiveClient> c) -> asio::awaitable<std::optional<Read>> {
    auto stream =
        co_await open_naive_stream(c, kuvo_common::TargetHost(kuvo_common::IpAddr::v4(192, 0, 2, 1)), 443);
    if (!stream)
      co_return std::unexpected(
          IoError::with_text(kuvo_common::IoErrorKind::Other, kuvo_common::fmt_engine_error(stream.error())));
    std::vector<std::uint8_t> buf(64);
    co_return co_await (*stream)->read_some(buf);
  }(client));
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value()) << read->error().text();
  EXPECT_EQ(**read, 0u) << "the reply ends the stream";

  client.reset();  // no sender and no stream left: the connection ends and the server reports
  const auto report = server.report();
  EXPECT_EQ(report["pings"], 1);
  ASSERT_EQ(report["requests"].size(), 1u);
}

}  // namespace
}  // namespace kuvo_transport::naive
