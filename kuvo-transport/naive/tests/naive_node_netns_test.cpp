// End to end in a namespace of its own: a CONNECT stream behind the padding layer, on
// the stream halves and the HTTP/2 connection, through nghttpx (HTTP/2 proxy mode, no
// TLS here) and the node fixture to an echo server, 64 MiB each way.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-transport/h2/h2_connection.h"
#include "kuvo-transport/h2/h2_read_half.h"
#include "kuvo-transport/h2/h2_write_half.h"
#include "kuvo-transport/h2/tests/tcp_byte_stream.h"
#include "kuvo-transport/naive/padded_io.h"
#include "kuvo-transport/naive/tests/loopback_peers.h"
#include "kuvo-transport/naive/tests/until_ready.h"
#include "tests/lib/netns.h"
#include "tests/lib/temp_dir.h"

namespace kuvo_transport::naive {
namespace {

namespace rt = kuvo_common::runtime;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Pushes a position-dependent byte pattern through a padded CONNECT stream and compares the echo
// byte by byte. The peers are started first, then the test thread enters their namespace and opens
// the sockets, and the HTTP/2 handshake and the CONNECT reply come before any payload. Sending
// runs as a task of its own while the main coroutine reads, each side with its own padding state.
// Once the stream and the sender are gone the connection has to end without an error, and the
// node's log then shows which request reached it.
constexpr std::size_t kVolume = 64u << 20;

// Each byte depends on its offset (0, 187, 119 for the first three), so lost, repeated or swapped
// pieces show up as mismatches. The sequence repeats every 2 MiB.
std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

using testing::echo_server;
using testing::until_ready;
using testing::wait_listening;

TEST(NaiveNodeEndToEnd, PaddedConnectStreamMovesDataBothWays) {
  if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root for namespaces";
  auto ns = kuvo_test::Netns::create("naive").value();
  const kuvo_test::TempDir temp("naive-e2e");
  const std::string dir = temp.path().string();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // node starts.
  std::ofstream(dir + "/scenario.json") << R"({"status": 200})";
  kuvo_test::Child node =
      ns->start({"/usr/bin/python3", "tests/fixtures/naive_node.py", "--listen", "127.0.0.1:8081",
                 "--scenario", dir + "/scenario.json", "--log", dir + "/heads.jsonl"});
  kuvo_test::Child proxy =
      ns->start({"nghttpx", "-s", "--conf=/dev/null", "-f127.0.0.1,8443;no-tls", "-b127.0.0.1,8081",
                 "--workers=1", "--no-via", "--errorlog-file=" + dir + "/nghttpx.log"});

  auto runtime = rt::Runtime::create(2).value();
  // Entering a namespace affects the calling thread only, and the runtime was created before this.
  // The listener and the client socket are therefore opened here on the test thread; sockets keep
  // their namespace when worker threads use them later.
  kuvo_test::EnterNetns in(*ns);
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(wait_listening(8081));
  ASSERT_TRUE(wait_listening(8443));
  const auto ex = rt::worker_executor(runtime->executor());
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 9007});
  asio::co_spawn(ex, echo_server(std::move(acceptor)), asio::detached);
  asio::ip::tcp::socket socket(ex);
  socket.connect({asio::ip::make_address("127.0.0.1"), 8443});

  // The closure captures by reference and is a temporary, but it lives until block_on returns,
  // which is after the coroutine has finished.
  runtime->block_on([&]() -> asio::awaitable<void> {
    auto [conn, sender] = H2Connection::start(
        ex, std::make_unique<kuvo_transport::testing::TcpByteStream>(std::move(socket)), edge_h2_settings);
    EXPECT_TRUE((co_await conn.handshake_done()).has_value());
    {
      H2Request request{
          "CONNECT",
          "127.0.0.1:9007",
          std::nullopt,
          {{"padding", std::string(40, '~')}, {"proxy-authorization", "Basic dTpw"}, {"padding-accept", "2"}},
          false};
      auto stream = sender.send_request(std::move(request));
      EXPECT_TRUE(stream.has_value());
      auto response = co_await stream->response();
      EXPECT_EQ(response.value().status, 200);
      // The node's choice affects only the reading side below; the writer's padding type does not
      // depend on it.
      bool type2 = false;
      for (const auto& [n, v] : response->headers) type2 |= n == "padding-type" && v == "2";
      EXPECT_TRUE(type2);

      // The first stream of a client writes type 1 and reads what the node answered with.
      auto writer = std::make_shared<PaddedWriter>(PaddingType::Type1, 0x9e3779b97f4a7c15);
      auto write_half = std::make_shared<H2WriteHalf>(stream->send_port());
      // The padding writer and the half are parameters rather than captures: parameters are kept
      // in the coroutine frame, while captures would go away with the closure.
      auto sending = [](std::shared_ptr<PaddedWriter> w,
                        std::shared_ptr<H2WriteHalf> half) -> asio::awaitable<bool> {
        Bytes chunk(50000);
        std::size_t at = 0;
        while (at < kVolume) {
          // 64 MiB is not a multiple of 50000, so the last piece is shorter: 67108864 - 1342 *
          // 50000 = 8864 bytes.
          const std::size_t len = std::min(chunk.size(), kVolume - at);
          for (std::size_t i = 0; i < len; ++i) chunk[i] = pattern(at + i);
          std::size_t off = 0;
          // A write may take only part of the piece; the rest is offered again from the new
          // offset.
          while (off < len) {
            auto n = co_await until_ready<std::size_t>([&](const Waker& k) {
              return write_padded(*w, *half, std::span(chunk).subspan(off, len - off), k);
            });
            if (!n) co_return false;
            off += *n;
          }
          at += len;
        }
        // The flush has to precede the shutdown, or bytes still held by the padding writer would
        // miss the end of the stream.
        auto flushed = co_await until_ready<void>([&](const Waker& k) { return flush_padded(*w, *half, k); });
        auto shut = co_await until_ready<void>([&](const Waker& k) { return half->poll_shutdown(k); });
        co_return flushed.has_value() && shut.has_value();
      };
      // Sending has to overlap with reading. The echo server finishes each write before it reads
      // again, so with nobody taking the echo the buffers and flow-control windows would fill and
      // the sender would stall.
      rt::Task<bool> send_task = rt::spawn(ex, sending(writer, write_half));

      PaddedReader reader(type2 ? PaddingType::Type2 : PaddingType::Type1);
      H2ReadHalf read_half(stream->recv_port());
      Bytes buf(70000);
      std::size_t got = 0, wrong = 0;
      // The proxy does not pass the end of our side on to the backend, so the echo never
      // ends: read what was sent.
      while (got < kVolume) {
        auto n = co_await until_ready<std::size_t>(
            [&](const Waker& k) { return read_padded(reader, read_half, buf, k); });
        // An error or an early end leaves the loop, and the byte count below then reports the
        // shortfall.
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) wrong += buf[i] != pattern(got + i);
        got += *n;
      }
      // An exact count also shows that no padding was handed out as payload.
      EXPECT_EQ(got, kVolume);
      EXPECT_EQ(wrong, 0u);
      EXPECT_TRUE((co_await send_task.join()).value_or(false));
    }
    // Dropping the sender and the stream ends the connection cleanly.
    { auto drop = std::move(sender); }
    // nullopt means an end without an error. The inner scope has already destroyed the stream and
    // both halves by now, so nothing of them holds the connection open.
    EXPECT_EQ(co_await conn.ended(), std::nullopt);
  }());

  std::ifstream heads(dir + "/heads.jsonl");
  std::string line;
  // The log holds one JSON object per line; without a first line the parse below would throw, so
  // the test stops here.
  ASSERT_TRUE(std::getline(heads, line));
  const auto head = nlohmann::json::parse(line);
  EXPECT_EQ(head["method"], "CONNECT");
  EXPECT_EQ(head["target"], "127.0.0.1:9007");
}

}  // namespace
}  // namespace kuvo_transport::naive
