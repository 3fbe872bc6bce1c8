// The agent against the HTTPS stand-in on loopback: trust comes from SSL_CERT_FILE (the
// library's built-in bundle would not know the test CA), and only https is spoken.
#include "core/src/web/https_agent.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "kuvo-common/process/spawn.h"
#include "tests/lib/free_port.h"
#include "tests/lib/temp_dir.h"

namespace kuvocore {
namespace {

// Runs https_get against a local Python server and checks which certificates, schemes, body sizes
// and redirects it accepts. SetUp makes a fresh certificate set, starts the server on a free port
// and waits until it takes connections, so each test has its own directory and request log. Trust
// is steered through SSL_CERT_FILE, which is process-wide and outlives a test, so each test sets
// it before its first request. stand_in is declared after dir and is therefore destroyed before
// it.
class HttpsAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }

  void SetUp() override {
    const std::string certs = dir.path().string();
    // With -c, argv[0] is "-c" itself, so argv[1] is the fixtures directory and argv[2] the
    // certificate directory.
    auto made = kuvo_common::spawn({.program = "/usr/bin/python3",
                                    .args = {"-c",
                                             "import sys; sys.path.insert(0, sys.argv[1]); import tls_certs; "
                                             "tls_certs.make_set(sys.argv[2])",
                                             KUVO_FIXTURES_DIR, certs},
                                    .env = {}});
    ASSERT_TRUE(made);
    auto maker = std::move(*made);
    // The server below is given good.pem and good.key, so the generator has to finish first.
    ASSERT_TRUE(maker.wait());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server starts.
    std::ofstream(dir / "script.json") << R"({"names": {"node.example": "a:203.0.113.7"}})";
    port = kuvo_test::free_loopback_port();
    auto server = kuvo_common::spawn(
        {.program = "/usr/bin/python3",
         .args = {KUVO_FIXTURES_DIR "/https_stand_in.py", "127.0.0.1", std::to_string(port),
                  certs + "/good.pem", certs + "/good.key", certs + "/script.json", certs + "/requests.log"},
         .env = {}});
    ASSERT_TRUE(server);
    stand_in.emplace(std::move(*server));
    // Up to 100 pauses of 50 ms give Python about 5 seconds to start listening; a quicker start
    // ends the wait early.
    for (int i = 0; i < 100 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(listening());
  }

  bool listening() const {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return ok;
  }

  std::string url(std::string_view scheme = "https") const {
    return fmt_url(scheme) + "/resolve?name=node.example&type=A";
  }
  std::string fmt_url(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
  }

  kuvo_test::TempDir dir{"kuvo-web"};
  std::uint16_t port = 0;
  std::optional<kuvo_common::Child> stand_in;
};

TEST_F(HttpsAgent, TrustsTheCertificateFileOfTheEnvironment) {
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  const auto reply = https_get(url(), {"Accept: application/dns-json"});
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("203.0.113.7"), std::string::npos) << reply->body;
  std::ifstream log(dir / "requests.log");
  std::string line;
  std::getline(log, line);
  // The logged line holds the request target and the Accept value, which shows that the extra
  // header was sent.
  EXPECT_EQ(line, "/resolve?name=node.example&type=A application/dns-json");
}

TEST_F(HttpsAgent, RefusesAnUntrustedCertificateAndPlainHttp) {
  // A file that holds another CA: the stand-in's chain is unknown.
  ::setenv("SSL_CERT_FILE", (dir / "foreign.pem").c_str(), 1);
  const auto untrusted = https_get(url(), {});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, WebErrorKind::Transport);
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  // The right CA is back, so this refusal has to come from the scheme and not from trust.
  EXPECT_FALSE(https_get(url("http"), {}));
  std::ifstream log(dir / "requests.log");
  // Read after both attempts: an empty log means neither got as far as a request the server
  // records.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), "");
}

TEST_F(HttpsAgent, LimitsOfOneRequest) {
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  const std::string self = fmt_url("https");
  std::ofstream(dir / "small.bin") << "small body";
  // Replaces the script while the server runs, so the requests below count on it being read again.
  // The hops chain: /hop1 leads to /hop0, which leads to /small.
  std::ofstream(dir / "script.json") << R"({"paths": {)"
                                     << R"("/big": "chunked:34603008", "/fits": "chunked:1000",)"
                                     << R"("/small": "file:small.bin", "/to-http": "redirect:)"
                                     << fmt_url("http") << R"(/small", "/hop0": "redirect:)" << self
                                     << R"(/small")"
                                     << R"(, "/hop1": "redirect:)" << self << R"(/hop0")"
                                     << R"(, "/hop2": "redirect:)" << self << R"(/hop1")"
                                     << "}}";
  // 32u << 20 is 33554432 bytes, and /big sends 34603008, which is 1 MiB more. Thirty seconds
  // instead of the default 6 leave time for that much data.
  const WebLimits limits{
      .body = 32u << 20, .refuse_longer = true, .request = std::chrono::seconds(30), .redirects = 1};

  // A chunked body announces no length: the cap is the one the write side keeps.
  const auto big = https_get(self + "/big", {}, limits);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, WebErrorKind::TooLarge);
  const auto fits = https_get(self + "/fits", {}, limits);
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_EQ(fits->body, std::string(1000, 'x'));
  // Without refusing, a longer body is cut as before.
  const auto cut =
      https_get(self + "/fits", {},
                {.body = 10, .refuse_longer = false, .request = std::chrono::seconds(30), .redirects = 1});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, std::string(10, 'x'));

  // One redirect is within the limit of 1, so it is the change of scheme that must fail this
  // request.
  EXPECT_FALSE(https_get(self + "/to-http", {}, limits)) << "a redirect to http is not followed";
  const auto one_hop = https_get(self + "/hop0", {}, limits);
  ASSERT_TRUE(one_hop) << one_hop.error().text;
  EXPECT_EQ(one_hop->body, "small body");
  EXPECT_FALSE(https_get(self + "/hop1", {}, limits)) << "two redirects where one is allowed";
}

}  // namespace
}  // namespace kuvocore
