// ping_nodes without an engine: every target probed directly, a bounded number at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/src/rpc/dispatcher.h"
#include "core/src/tests/fixtures.h"
#include "kuvo-common/process/fd.h"

namespace kuvocore {
namespace {

using json = nlohmann::json;

// Accepts every connection, holds it a moment, answers with a TLS alert, and counts how
// many it held at once.
class CountingPeer {
 public:
  CountingPeer() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), size);
    ::listen(socket_.get(), 128);
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const int now = ++open_;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        servers_.emplace_back([this, fd] {
          char hello[4096];
          ::recv(fd, hello, sizeof hello, 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          --open_;  // before the answer: the client closes once it reads it
          constexpr std::string_view kAlert("\x15\x03\x03\x00\x02\x02\x28", 7);
          ::send(fd, kAlert.data(), kAlert.size(), MSG_NOSIGNAL);
          ::close(fd);
        });
      }
    });
  }
  ~CountingPeer() {
    ::shutdown(socket_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& server : servers_) server.join();
  }

  std::uint16_t port = 0;
  std::atomic<int> most{0};

 private:
  kuvo_common::Fd socket_;
  std::atomic<int> open_{0};
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

TEST(PingNodesWithoutAnEngine, FortyTargetsInOrderAtMostThirtyTwoAtOnce) {
  CountingPeer peer;
  json targets = json::array();
  for (int i = 0; i < 40; ++i) {
    // Every fifth target cannot be probed; its place in the answer shows the order.
    targets.push_back(i % 5 == 4 ? std::string("127.0.0.1:x")
                                 : fmt::format("127.0.0.1:{}/n{}.example", peer.port, i));
  }
  auto core = testing::make_core();
  const auto result = dispatch_request(Request{1, "ping_nodes", {json{{"targets", targets}}.dump()}}, core);
  ASSERT_TRUE(result.has_value());
  const auto ms = result->at("ms").get<std::vector<std::int64_t>>();
  ASSERT_EQ(ms.size(), 40u);
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (i % 5 == 4) {
      EXPECT_EQ(ms[i], -1) << i;
    } else {
      EXPECT_GE(ms[i], 0) << i;
    }
  }
  EXPECT_LE(peer.most.load(), 32);
  EXPECT_GT(peer.most.load(), 1) << "the probes ran one after another";
}

}  // namespace
}  // namespace kuvocore
