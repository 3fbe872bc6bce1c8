/*
 * Tests a reachability check that sends a plain HTTP HEAD and judges the first bytes of the
 * answer, and a reader of the engine's download counter on its control port. Loopback peers play
 * the servers, keep the request and send a canned answer. Each peer lives in an inner block, whose
 * end joins its thread before the request is compared.
 */
#include "core/src/diagnostics/tunnel_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/control/http_get.h"
#include "core/src/diagnostics/tests/loopback_peer.h"
#include "core/src/tests/fixtures.h"

namespace kuvocore::diagnostics {
namespace {

using testing::closed_port;
using testing::OnePeer;
using testing::read_some;

TEST(HttpsReachable, AsksAPlainHeadAndWantsAStatusLine) {
  struct Case {
    std::string answer;
    bool reachable;
  };
  // The five bytes "HTTP/" decide: a 400 counts as reachable and so does a bare "HTTP/", while
  // four bytes or a wrong fourth letter do not.
  const std::vector<Case> cases = {
      {"HTTP/1.1 400 Bad Request\r\n\r\n", true},
      {"HTTP/", true},
      {"HTTX/1.1 200 OK\r\n\r\n", false},
      {"HTTP", false},  // the stream ends before five bytes
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string request;
    bool reachable = false;
    {
      OnePeer peer([&](int fd) {
        request = read_some(fd);
        ::send(fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
      });
      reachable = https_reachable("127.0.0.1", peer.port);
    }
    EXPECT_EQ(reachable, c.reachable);
    EXPECT_EQ(request, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  EXPECT_FALSE(https_reachable("127.0.0.1", closed_port()));
  EXPECT_FALSE(https_reachable("localhost", 443));
  EXPECT_FALSE(https_reachable("::1", 443));
}

// The counters are asked with the control client copied out: the worker lock is free
// while the request runs, so a slow engine never holds up the worker.
TEST(TunnelDownloadTotal, AsksTheCountersOutsideTheWorkerLock) {
  // The counter is read through the shared HTTP client, so the test stops here if that cannot be
  // set up.
  ASSERT_TRUE(init_http_client());
  auto vpn = kuvocore::testing::make_vpn(std::make_unique<IdleTunnel>(),
                                         std::make_shared<kuvocore::testing::RecordedEvents>());
  EXPECT_EQ(tunnel_download_total(*vpn), std::nullopt);  // no run, no control client

  struct Case {
    std::string answer;
    std::optional<std::uint64_t> total;
  };
  // The two totals differ, so returning the upload figure by mistake would give 5 and fail.
  const std::string body = R"({"uploadTotal":5,"downloadTotal":42})";
  const std::vector<Case> cases = {
      {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body),
       42},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::atomic<bool> lock_free{false};
    std::string request;
    std::optional<std::uint64_t> total;
    {
      OnePeer engine([&](int fd) {
        request = read_some(fd);
        // Tried on the peer's thread while the caller still waits for its answer. It would fail if
        // the caller held the lock during the request, and sending the answer first would let the
        // request end before the check.
        if (vpn->mutex.try_lock()) {
          lock_free = true;
          vpn->mutex.unlock();
        }
        ::send(fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
      });
      {
        // Released at the end of this block, before the call, so that the test's own hold cannot
        // be mistaken for one by the code under test.
        const std::lock_guard hold(vpn->mutex);
        vpn->state.control = ControlClient{.secret = "5ec2e7", .port = engine.port};
      }
      total = tunnel_download_total(*vpn);
    }
    EXPECT_EQ(total, c.total);
    EXPECT_TRUE(lock_free.load());
    // Only the request line is fixed here; the headers after it are left open.
    EXPECT_TRUE(request.starts_with("GET /connections HTTP/1.1\r\n")) << request;
  }
}

}  // namespace
}  // namespace kuvocore::diagnostics
