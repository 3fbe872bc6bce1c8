// UDP flows over naive CONNECT streams, in a namespace of their own: the client (HTTP/2
// in the clear here, the TLS step is not what is tested) through nghttpx and the node
// fixture's UDP-over-TCP relay to two UDP echo servers. The node's log shows what went
// over the wire: the pseudo-host, the header's connect flag, the frames' addresses.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-transport/h2/tests/tcp_byte_stream.h"
#include "kuvo-transport/naive/naive_client.h"
#include "kuvo-transport/naive/naive_udp.h"
#include "kuvo-transport/naive/tests/loopback_peers.h"
#include "kuvo-transport/outbound.h"
#include "tests/lib/netns.h"
#include "tests/lib/temp_dir.h"

namespace kuvo_transport::naive {
namespace {

namespace rt = kuvo_common::runtime;
using kuvo_common::EngineErrorKind;
using kuvo_common::EngineResult;
using kuvo_common::IpAddr;
using kuvo_common::TargetHost;
using testing::wait_listening;
using Bytes = std::vector<std::uint8_t>;
using Sends = std::vector<std::pair<std::uint16_t, std::string>>;

constexpr std::uint16_t kEchoA = 9101;
// A second port lets a test tell where a datagram really went: the tag in the reply and the
// reply's source both name the server that answered.
constexpr std::uint16_t kEchoB = 9102;

// Answers every datagram with "<port>:" and the datagram.
asio::awaitable<void> udp_echo(asio::ip::udp::socket socket) {
  // Larger than the biggest UDP payload, so no datagram is cut short.
  std::vector<char> buf(65536);
  const std::string tag = std::to_string(socket.local_endpoint().port()) + ":";
  for (;;) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    const std::size_t n = co_await socket.async_receive_from(asio::buffer(buf), from,
                                                             asio::redirect_error(asio::use_awaitable, ec));
    // A receive error ends the loop. A length of zero does not: an empty datagram is valid in UDP
    // and is answered with the tag alone, for example "9101:".
    if (ec) co_return;
    std::string reply = tag + std::string(buf.data(), n);
    // The reply is a local of the coroutine, so its bytes stay in place until the send is done. A
    // failed send is passed over, and the next round starts with a new error code.
    co_await socket.async_send_to(asio::buffer(reply), from, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The HTTP/2 connection in the clear: nghttpx listens without TLS.
TlsConnect cleartext() {
  return [](asio::ip::tcp::socket socket, std::string,
            std::shared_ptr<ConnActivity>) -> asio::awaitable<EngineResult<TlsSession>> {
    // Reports "h2" although nothing was negotiated, so the client goes on as it would after a TLS
    // handshake that chose HTTP/2.
    co_return TlsSession{std::make_unique<kuvo_transport::testing::TcpByteStream>(std::move(socket)), "h2",
                         false, false};
  };
}

struct Reply {
  std::string text;
  std::string source;  // host:port
};

// Puts an error into the same type as a normal result, so a coroutine that fails to open an
// association still returns something the test can compare and print.
std::vector<Reply> failed(std::string text) { return {Reply{std::move(text), std::string()}}; }

struct NaiveUdpTest : ::testing::Test {
  kuvo_test::TempDir temp{"naive-udp"};
  std::string dir = temp.path().string();
  std::unique_ptr<kuvo_test::Netns> ns;
  kuvo_test::Child node, proxy;
  std::optional<kuvo_test::EnterNetns> in;
  std::unique_ptr<rt::Runtime> runtime;
  rt::SystemClock clock;

  // The order matters: the scenario file is there before the node starts, the thread enters the
  // namespace before the runtime is made, and both ports are listening before a test body can
  // connect.
  void SetUp() override {
    if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root for namespaces";
    ns = kuvo_test::Netns::create("naiveudp").value();
    scenario(R"({"status": 200})");
    node = ns->start({"/usr/bin/python3", "tests/fixtures/naive_node.py", "--listen", "127.0.0.1:8081",
                      "--scenario", dir + "/scenario.json", "--log", dir + "/log.jsonl"});
    proxy = ns->start({"nghttpx", "-s", "--conf=/dev/null", "-f127.0.0.1,8443;no-tls", "-b127.0.0.1,8081",
                       "--workers=1", "--no-via", "--errorlog-file=" + dir + "/nghttpx.log"});
    in.emplace(*ns);
    ASSERT_TRUE(in->ok());
    ASSERT_TRUE(wait_listening(8081));
    ASSERT_TRUE(wait_listening(8443));
    runtime = rt::Runtime::create(2).value();
    const auto ex = rt::worker_executor(runtime->executor());
    for (std::uint16_t port : {kEchoA, kEchoB}) {
      // The socket is opened and bound here, on the test thread inside the namespace, and not in
      // the coroutine. A datagram that arrives before the coroutine first runs therefore waits in
      // the socket's queue.
      asio::co_spawn(ex, udp_echo(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), port})),
                     asio::detached);
    }
  }
  // The runtime stops first, which ends the echo loops and their sockets while the thread is still
  // in the namespace. gtest calls this after a skipped SetUp too; both members are then empty and
  // the resets do nothing.
  void TearDown() override {
    runtime.reset();
    in.reset();
  }

  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk when the call returns, and a test may call this again while the node is running.
  void scenario(std::string_view json) { std::ofstream(dir + "/scenario.json") << json; }

  // Each call builds a separate client that shares only the runtime and the clock. The two
  // arguments go into the settings as the uot switch and its protocol version.
  std::shared_ptr<NaiveClient> client(bool uot, std::uint8_t version) {
    NaiveSettings settings;
    settings.node = {IpAddr::v4(127, 0, 0, 1), 8443};
    settings.server_name = "localhost";
    settings.authorization = "Basic dTpw";
    settings.uot = {uot, version};
    return std::make_shared<NaiveClient>(settings, runtime->executor(), &clock, cleartext());
  }

  // CONNECT targets and relay lines of the node's log, in order.
  std::vector<std::string> node_log() {
    std::vector<std::string> out;
    // If the log does not exist, the first read fails and the result is empty, so a case in which
    // nothing reached the node shows up as a plain mismatch.
    std::ifstream f(dir + "/log.jsonl");
    for (std::string line; std::getline(f, line);) {
      const auto entry = nlohmann::json::parse(line);
      // An entry with a "uot" key gives its text unchanged; any other gives its target, such as
      // "CONNECT sp.v2.udp-over-tcp.arpa:443".
      out.push_back(entry.contains("uot") ? entry["uot"].get<std::string>()
                                          : "CONNECT " + entry["target"].get<std::string>());
    }
    return out;
  }
};

// Sends each text to its port on one association and reads one reply after each.
asio::awaitable<std::vector<Reply>> exchange(UdpAssociation association,
                                             std::vector<std::pair<std::uint16_t, std::string>> sends) {
  std::vector<Reply> replies;
  // Room for the longest reply used here: five bytes of tag, as in "9102:", and 1200 of payload.
  // It is reused, so each reply is copied out before the next read.
  Bytes buf(2048);
  for (const auto& [port, text] : sends) {
    const Bytes payload(text.begin(), text.end());
    auto sent = co_await udp_send_to(association, TargetHost(IpAddr::v4(127, 0, 0, 1)), port, payload);
    // A failure is added as a last entry with an empty source and ends the exchange. The number of
    // entries therefore tells how far it got, and the prefix tells which step failed.
    if (!sent) {
      replies.push_back(Reply{"send: " + kuvo_common::fmt_engine_error(sent.error()), std::string()});
      co_return replies;
    }
    // Waiting for the reply before the next send keeps replies and node log lines in a fixed
    // order, so tests can compare them as lists.
    auto got = co_await udp_recv_from(association, buf);
    if (!got) {
      replies.push_back(Reply{"recv: " + kuvo_common::fmt_engine_error(got.error()), std::string()});
      co_return replies;
    }
    replies.push_back({std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size)),
                       got->source.to_string() + ":" + std::to_string(got->port)});
  }
  co_return replies;
}

TEST_F(NaiveUdpTest, DatagramsBothWaysByVersionAndConnectFlag) {
  struct Case {
    const char* what;
    std::uint8_t version;
    // What the caller asks for, which is not always what goes over the wire: the version 1 case
    // asks for a connected association and still expects addressed frames.
    bool connect;
    std::vector<std::pair<std::uint16_t, std::string>> sends;
    std::vector<std::string> replies;  // text, then source
    std::vector<std::string> log;
  };
  const std::string big(1200, 'x');
  // In the connected case "two" is sent to 9102 but comes back as "9101:two": the frame carries no
  // address, so the node delivers it to the destination given in the header. Without the
  // connection the same step reaches 9102.
  const std::vector<Case> cases = {
      {"version 2, connected: frames carry no address; everything goes to the destination",
       2,
       true,
       {{kEchoA, "one"}, {kEchoB, "two"}, {kEchoA, ""}},
       {"9101:one", "127.0.0.1:9101", "9101:two", "127.0.0.1:9101", "9101:", "127.0.0.1:9101"},
       {"CONNECT sp.v2.udp-over-tcp.arpa:443", "UoT v2", "UoT header flag 1 destination 127.0.0.1:9101",
        "UoT frame 3 bytes", "UoT frame 3 bytes", "UoT frame 0 bytes"}},
      {"version 2, not connected: each frame names its address, each reply its source",
       2,
       false,
       {{kEchoA, "one"}, {kEchoB, big}},
       {"9101:one", "127.0.0.1:9101", "9102:" + big, "127.0.0.1:9102"},
       {"CONNECT sp.v2.udp-over-tcp.arpa:443", "UoT v2", "UoT header flag 0 destination 127.0.0.1:9101",
        "UoT frame to 127.0.0.1:9101 compact 3 bytes", "UoT frame to 127.0.0.1:9102 compact 1200 bytes"}},
      {"version 1 has no header and is never connected",
       1,
       true,
       {{kEchoA, "one"}, {kEchoB, "two"}},
       {"9101:one", "127.0.0.1:9101", "9102:two", "127.0.0.1:9102"},
       {"CONNECT sp.udp-over-tcp.arpa:443", "UoT v1", "UoT frame to 127.0.0.1:9101 compact 3 bytes",
        "UoT frame to 127.0.0.1:9102 compact 3 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Leaves only this case's entries for the comparison below. It relies on the node opening the
    // file again by name, since lines written to a handle kept open would go to the removed file.
    std::filesystem::remove(dir + "/log.jsonl");
    auto replies = runtime->block_on(
        [](std::shared_ptr<NaiveClient> client, bool connect,
           std::vector<std::pair<std::uint16_t, std::string>> sends) -> asio::awaitable<std::vector<Reply>> {
          auto opened =
              co_await open_naive_udp(client, TargetHost(IpAddr::v4(127, 0, 0, 1)), kEchoA, connect);
          if (!opened) co_return failed("open: " + kuvo_common::fmt_engine_error(opened.error()));
          UdpAssociation association(std::move(*opened));
          // The association is moved into the exchange, which then owns it until the last reply
          // has been read.
          co_return co_await exchange(std::move(association), std::move(sends));
        }(client(true, c.version), c.connect, c.sends));
    // Flattened to text, source, text, source, so that a mismatch is printed as plain strings and
    // Reply needs no comparison of its own.
    std::vector<std::string> flat;
    for (const auto& r : replies) {
      flat.push_back(r.text);
      flat.push_back(r.source);
    }
    EXPECT_EQ(flat, c.replies);
    EXPECT_EQ(node_log(), c.log);
  }
}

TEST_F(NaiveUdpTest, OpenUdpSetsTheConnectFlagAndUdpOffOpensNothing) {
  auto on = runtime->block_on([](std::shared_ptr<NaiveClient> client) -> asio::awaitable<std::vector<Reply>> {
    const OutboundHandler handler = NaiveOutbound{client};
    auto opened = co_await open_udp(handler, TargetHost(IpAddr::v4(127, 0, 0, 1)), kEchoB);
    if (!opened) co_return failed(kuvo_common::fmt_engine_error(opened.error()));
    Sends sends;  // built apart: g++ 12 cannot keep a braced list alive across co_await
    // Addressed to 9101 although the association was opened to 9102. The answer "9102:q" therefore
    // proves that open_udp asked for a connected association; an unconnected one would have given
    // "9101:q".
    sends.emplace_back(kEchoA, "q");
    UdpAssociation association(std::move(*opened));
    co_return co_await exchange(std::move(association), std::move(sends));
  }(client(true, 2)));
  // A failed open also gives one entry, so it is the text checked next that tells an error from a
  // reply.
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].text, "9102:q");
  EXPECT_EQ(on[0].source, "127.0.0.1:9102");
  // The third line, after the CONNECT and the version line. With a shorter log, at() throws and
  // the test fails instead of reading past the end.
  EXPECT_EQ(node_log().at(2), "UoT header flag 1 destination 127.0.0.1:9102");

  // The first half has created the log. Removing it makes its absence at the end mean that the
  // refused open never reached the node.
  std::filesystem::remove(dir + "/log.jsonl");
  auto off = runtime->block_on([](std::shared_ptr<NaiveClient> client) -> asio::awaitable<std::string> {
    const OutboundHandler handler = NaiveOutbound{client};
    auto opened = co_await open_udp(handler, TargetHost(IpAddr::v4(127, 0, 0, 1)), kEchoA);
    // If the open wrongly succeeds, this word appears in the failed comparison.
    std::string outcome = "opened";
    if (!opened) outcome = kuvo_common::fmt_engine_error(opened.error());
    co_return outcome;
  }(client(false, 2)));
  EXPECT_EQ(off, "naive: UDP выключен (uot не задан)");
  EXPECT_FALSE(std::filesystem::exists(dir + "/log.jsonl"));
}

TEST_F(NaiveUdpTest, TheNodeClosingTheStreamEndsTheReceiver) {
  // SetUp has already started the node with the plain scenario, so this counts on the node reading
  // the file again for a later stream.
  scenario(R"({"status": 200, "uot_close_after": 1})");
  auto replies =
      runtime->block_on([](std::shared_ptr<NaiveClient> client) -> asio::awaitable<std::vector<Reply>> {
        auto opened = co_await open_naive_udp(client, TargetHost(IpAddr::v4(127, 0, 0, 1)), kEchoA, false);
        if (!opened) co_return failed(kuvo_common::fmt_engine_error(opened.error()));
        Sends sends;
        sends.emplace_back(kEchoA, "a");
        sends.emplace_back(kEchoA, "b");
        UdpAssociation association(std::move(*opened));
        co_return co_await exchange(std::move(association), std::move(sends));
      }(client(true, 2)));
  // One echoed reply and one failure entry. A second reply instead of the failure would give the
  // same count, and the checks on the text below would catch it.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].text, "9101:a");
  // The send may still be taken by the HTTP/2 layer; the read then meets the end.
  EXPECT_TRUE(replies[1].text.starts_with("recv: ") || replies[1].text.starts_with("send: "))
      << replies[1].text;
  // Searched for anywhere in the text, because exchange puts "send: " or "recv: " in front of the
  // error.
  EXPECT_NE(replies[1].text.find("ввод-вывод: "), std::string::npos) << replies[1].text;
}

}  // namespace
}  // namespace kuvo_transport::naive
