// Connection set-up over the real TLS client, in a namespace of its own: nghttpx with a
// test certificate (the client is insecure, so any certificate passes) for a new then a
// resumed session, and a TLS server that only speaks HTTP/1.1.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-transport/naive/naive_tls.h"
#include "kuvo-transport/naive/setup.h"
#include "kuvo-transport/naive/setup_texts.h"
#include "kuvo-transport/naive/tests/loopback_peers.h"
#include "tests/lib/netns.h"
#include "tests/lib/temp_dir.h"

namespace kuvo_transport::naive {
namespace {

namespace rt = kuvo_common::runtime;
using namespace std::chrono_literals;
using testing::make_test_certs;
using testing::wait_listening;

// Members are destroyed in reverse order, so the runtime goes before the namespace and the
// directory. A test's client, its entry into the namespace and its server process are locals of
// the test body, so they go earlier still.
struct NaiveTlsTest : ::testing::Test {
  kuvo_test::TempDir temp{"naive-tls"};
  std::string dir = temp.path().string();
  std::unique_ptr<kuvo_test::Netns> ns;
  // Made inside the namespace: its workers open the sockets.
  std::unique_ptr<rt::Runtime> runtime;
  rt::SystemClock clock;
  kuvo_common::LogCapture log;

  void SetUp() override {
    // The skip returns from SetUp, and gtest then leaves out the test body, so the bodies can rely
    // on ns being set.
    if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root for namespaces";
    ns = kuvo_test::Netns::create("naivetls").value();
    ASSERT_TRUE(make_test_certs(dir));
  }
  // Call this only after the thread has entered the namespace, since it is here that the runtime
  // and its workers are made. It assigns the fixture's runtime, so a second call in one test would
  // destroy the runtime that the first client still refers to.
  std::unique_ptr<NaiveClient> client() {
    runtime = rt::Runtime::create(2).value();
    NaiveSettings settings;
    settings.node = {kuvo_common::IpAddr::v4(127, 0, 0, 1), 8443};
    settings.server_name = "localhost";
    settings.insecure = true;
    auto config = naive_tls_config(settings);
    EXPECT_TRUE(config.has_value());
    return std::make_unique<NaiveClient>(settings, runtime->executor(), &clock,
                                         naive_tls_connect(std::move(*config), &clock));
  }

  using EngineResult = kuvo_common::EngineResult<NaiveConnection>;
  // Blocks the test thread until the set-up has succeeded or failed. The raw pointer stays valid
  // because the caller's client outlives the wait.
  EngineResult establish(NaiveClient& c) {
    // block_on needs a result it can default-construct.
    auto out = runtime->block_on([](NaiveClient* naive) -> asio::awaitable<std::optional<EngineResult>> {
      co_return co_await establish_connection(naive);
    }(&c));
    return std::move(*out);
  }

  bool logged(std::string_view prefix) {
    for (const auto& message : log.messages()) {
      // Only the start is compared, because the message goes on with a measured delay that differs
      // from run to run.
      if (message.starts_with(prefix)) return true;
    }
    return false;
  }
};

TEST_F(NaiveTlsTest, NewSessionThenResumed) {
  // The test starts nothing on backend port 9. It only sets connections up and opens no stream, so
  // the proxy has nothing to pass on.
  kuvo_test::Child proxy =
      ns->start({"nghttpx", "--conf=/dev/null", "-f127.0.0.1,8443", "-b127.0.0.1,9", "--workers=1",
                 "--errorlog-file=" + dir + "/nghttpx.log", dir + "/good.key", dir + "/good.pem"});
  // Declared after the child process, so the thread leaves the namespace before the process handle
  // is destroyed.
  kuvo_test::EnterNetns in(*ns);
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(wait_listening(8443));
  auto c = client();
  auto first = establish(*c);
  ASSERT_TRUE(first.has_value()) << kuvo_common::fmt_engine_error(first.error());
  EXPECT_TRUE(logged("naive: соединение поднято (сессия новая, задержка "));
  // Uses the same client, and so the same TLS connector, as the first call. A fresh client would
  // come with a new connector and would not show that the first session is reused.
  auto second = establish(*c);
  ASSERT_TRUE(second.has_value()) << kuvo_common::fmt_engine_error(second.error());
  EXPECT_TRUE(logged("naive: соединение поднято (сессия возобновлена, задержка "));
}

TEST_F(NaiveTlsTest, NodeWithoutHttp2IsRefused) {
  kuvo_test::Child server =
      ns->start({"openssl", "s_server", "-accept", "127.0.0.1:8443", "-cert", dir + "/good.pem", "-key",
                 dir + "/good.key", "-alpn", "http/1.1", "-www", "-quiet"});
  kuvo_test::EnterNetns in(*ns);
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(wait_listening(8443));
  auto c = client();
  auto result = establish(*c);
  // This has to be an ASSERT, since the next line reads the error, which exists only in a failed
  // result.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().detail(), kNoH2Text);
}

}  // namespace
}  // namespace kuvo_transport::naive
