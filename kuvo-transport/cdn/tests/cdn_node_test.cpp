// A whole cdn channel over HTTP/2 against the Python node on loopback (the edge's TLS
// left out): bytes written into the channel come back through the node's records, the
// requests carry exactly the browser-like heads, refused POSTs turn into cookie uploads,
// and the node's key moves the engine's records to epoch 1.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-transport/cdn/cdn_http.h"
#include "kuvo-transport/cdn/edge_connection.h"
#include "kuvo-transport/h2/tests/tcp_byte_stream.h"
#include "tests/lib/fixture_process.h"

namespace kuvo_transport::cdn {
namespace {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineResult;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The Python node as a child process, spoken to through its output lines. The constructor takes
// the first line, which holds the public key in hex and the port; report() takes the next one as
// JSON. The order matters, since both read the same stream.
class NodeProcess {
 public:
  explicit NodeProcess(const std::string& statuses)
      : process_("/usr/bin/python3 tests/fixtures/cdn_node.py " KUVO_SETTINGS_JSON " '" + statuses + "'") {
    std::istringstream first(line());
    std::string key_hex;
    first >> key_hex >> port_;
    // Two hex digits make a byte: for i = 1 the characters at 2 and 3. The second condition stops
    // at a short key, and the bytes not reached stay zero.
    for (std::size_t i = 0; i < key_.size() && 2 * i + 1 < key_hex.size(); ++i)
      key_[i] = static_cast<std::uint8_t>(std::stoi(key_hex.substr(2 * i, 2), nullptr, 16));
  }
  std::uint16_t port() const { return port_; }
  const std::array<std::uint8_t, 32>& key() const { return key_; }
  // Takes one more line from the node on each call and throws when it is not JSON.
  json report() { return json::parse(line()); }

 private:
  std::string line() { return process_.line(); }
  kuvo_test::FixtureProcess process_;
  std::uint16_t port_ = 0;
  std::array<std::uint8_t, 32> key_{};
};

// Writes all of `sent` before the first read, so the channel has to take the whole payload while
// no reply is being read. The arguments are taken by value: they live in the coroutine's frame,
// and `rest` points into `sent` across the suspensions.
asio::awaitable<EngineResult<Bytes>> echo_through(CdnChannelSettings settings, EdgeDialer dialer,
                                                  Bytes sent) {
  auto channel = co_await open_cdn_channel(settings, dialer);
  if (!channel) co_return std::unexpected(channel.error());
  // A write may take only part of the bytes; the span then moves on by what was taken.
  for (std::span<const std::uint8_t> rest(sent); !rest.empty();) {
    auto n = co_await (*channel)->write_some(rest);
    if (!n) co_return std::unexpected(kuvo_common::EngineError::io(n.error()));
    rest = rest.subspan(*n);
  }
  Bytes got, buffer(65536);
  while (got.size() < sent.size()) {
    auto n = co_await (*channel)->read_some(buffer);
    // An error or an end of stream only stops the loop. The caller gets the bytes so far and
    // learns of a short echo by comparing them.
    if (!n || *n == 0) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return got;
}

TEST(CdnNodeTest, BytesGoRoundTheNodeAndTheRequestsLookLikeABrowsers) {
  struct Case {
    const char* name;
    std::string statuses;
    bool header_mode;
    const char* first_method;
  };
  // The status list goes to the node and the flag to the channel. Both "405" and header mode lead
  // to GET uploads, but after a refusal the first attempt is still a POST.
  const Case cases[] = {
      {"POST", "", false, "POST"},
      {"POST refused", "405", false, "POST"},
      {"up h", "", true, "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = rt::Runtime::create(2).value();
    rt::SystemClock clock;
    NodeProcess node(c.statuses);
    CdnChannelSettings settings;
    settings.edge = {kuvo_common::IpAddr::v4(127, 0, 0, 1), 443};
    settings.host = "edge.test";
    settings.prefix = "/v/";
    settings.node_key = node.key();
    settings.header_mode = c.header_mode;
    EdgeDialer dialer;
    const std::uint16_t port = node.port();
    // Ignores the address it is given and dials the node's port, so port 443 in the settings is
    // not used. The coroutine reads `port` from the closure, which must therefore live as long as
    // the dial. A failed connect throws here, because of use_awaitable.
    dialer.tcp = [port](kuvo_common::SocketAddr) -> asio::awaitable<EngineResult<asio::ip::tcp::socket>> {
      asio::ip::tcp::socket socket(rt::worker_executor(co_await asio::this_coro::executor));
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      co_return std::move(socket);
    };
    // No handshake: the plain socket is handed on with "h2" as the protocol, as if TLS had agreed
    // on it.
    dialer.tls = [](asio::ip::tcp::socket socket, std::string) -> asio::awaitable<EngineResult<TlsSession>> {
      co_return TlsSession{std::make_unique<testing::TcpByteStream>(std::move(socket)), "h2"};
    };
    dialer.executor = runtime->executor();
    dialer.clock = &clock;

    Bytes sent(200000);
    // i * 7 alone repeats every 256 bytes; i / 251 breaks that. Byte 0 is 0, but byte 256 is 1792
    // + 1, which is 1 in eight bits, so a lost or swapped block shows.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    auto got = runtime->block_on([&]() -> asio::awaitable<EngineResult<Bytes>> {
      // Two results are nested: the outer one is empty on a timeout, the inner one is the echo's
      // own.
      auto within = co_await rt::with_timeout(clock, 20s, echo_through(settings, dialer, sent));
      if (!within) co_return std::unexpected(kuvo_common::EngineError::other("timed out"));
      co_return std::move(*within);
    }());
    ASSERT_TRUE(got.has_value()) << kuvo_common::fmt_engine_error(got.error());
    EXPECT_TRUE(*got == sent) << got->size();
    runtime.reset();  // the channel and its connection go
    // Read once the runtime is gone, when the channel can add no more requests.
    const json report = node.report();

    const json& requests = report["requests"];
    ASSERT_GE(requests.size(), 2u);
    // "/v/" is 3 characters, the session id 32 hex digits, and the closing slash 1. Uploads and
    // downloads share these 36, so either kind may come first.
    const std::string session_path = requests[0][1].get<std::string>().substr(0, 3 + 32 + 1);
    // Uploads and the first download run side by side; each in its own order.
    std::vector<json> uploads;
    for (const json& r : requests) {
      if (r[1].get<std::string>().ends_with(".bin")) uploads.push_back(r);
    }
    ASSERT_GE(uploads.size(), 2u);
    EXPECT_EQ(uploads[0][0], std::string(c.first_method));
    EXPECT_EQ(uploads[0][1], session_path + "p0.bin");
    // A braced pair of strings becomes a JSON array, the same [name, value] form as the report's
    // headers.
    const json ua = {"user-agent", std::string(kUserAgent)};
    bool seen_download = false;
    for (const json& r : requests) {
      const json& h = r[2];
      // Headers are compared by position, so a changed order fails as well as a changed value.
      EXPECT_EQ(h[0], json({":method", r[0]}));
      EXPECT_EQ(h[1], json({":scheme", "https"}));
      EXPECT_EQ(h[2], json({":authority", "edge.test"}));
      EXPECT_EQ(h[4], ua);
      EXPECT_EQ(h[5], json({"accept", "*/*"}));
      const std::string path = r[1];
      if (path.ends_with(".m4s")) {
        EXPECT_EQ(h.size(), 7u);
        EXPECT_EQ(h[6], json({"accept-language", "ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7"}));
        // Only the first download has to start at 0; later ones may carry another number.
        if (!seen_download) {
          EXPECT_EQ(path, session_path + "s0.m4s");
        }
        seen_download = true;
      } else if (r[0] == "POST") {
        // Six common headers, the content type and one more that is counted but not compared.
        EXPECT_EQ(h.size(), 8u);
        EXPECT_EQ(h[6], json({"content-type", "application/octet-stream"}));
      } else {
        EXPECT_EQ(h.size(), 7u);
        EXPECT_EQ(h[6][0], "cookie");
      }
    }
    // Without a download in the report, the checks in its branch would be skipped unnoticed.
    EXPECT_TRUE(seen_download);
    // The refused record is sent again under the same number, p0, so nothing is missing from the
    // stream. After that the only POST allowed is the first request itself.
    if (c.statuses == "405") {
      EXPECT_EQ(uploads[1][0], "GET");
      EXPECT_EQ(uploads[1][1], session_path + "p0.bin");
      for (const json& u : uploads) EXPECT_TRUE(u[0] == "GET" || u == uploads[0]);
    }
    // After the node's key the engine seals in epoch 1.
    const json& epochs = report["engine_epochs"];
    ASSERT_FALSE(epochs.empty());
    EXPECT_EQ(epochs.front(), 0);
    EXPECT_EQ(epochs.back(), 1);
  }
}

}  // namespace
}  // namespace kuvo_transport::cdn
