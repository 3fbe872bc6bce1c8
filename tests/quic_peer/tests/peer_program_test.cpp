// quic-test-peer as a program on loopback: it prints "ready" once bound, serves the test
// client over real UDP (handshake to h3, echo), logs JSON lines to its --log file and
// exits 0 on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/quic_peer/tests/test_client.h"

namespace quic_peer {
namespace {

using namespace std::chrono_literals;

// The program for one test, ended with SIGTERM when the holder goes.
class PeerProgram {
 public:
  // Starts the program with its standard output on a pipe. If the pipe cannot be made, both
  // members stay -1 and the destructor has nothing to do.
  PeerProgram(const std::vector<std::string>& args) {
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the program; the copy made by dup2
    // lacks the flag and stays open as its standard output.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The peer never outlives a test that crashed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv{const_cast<char*>(QUIC_TEST_PEER)};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(QUIC_TEST_PEER, argv.data());
      // Reached only when execv fails. _exit leaves out the exit handlers inherited from the test
      // process.
      _exit(127);
    }
    // The parent must drop its write end, or a program that died early would not show as end of
    // file and first_line would wait out its time.
    close(out[1]);
    stdout_ = out[0];
  }
  ~PeerProgram() {
    // A process already reaped by stop is left alone, since its id may belong to another by now.
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  // The first line, within a bounded wait.
  std::string first_line() {
    // Reads byte by byte so that nothing after the newline is taken. The 10 seconds apply to each
    // byte, and a timeout or end of file returns what came so far.
    std::string line;
    pollfd watch{stdout_, POLLIN, 0};
    char c;
    while (poll(&watch, 1, 10000) == 1 && read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // The exit status after SIGTERM (-1 when it had to be killed).
  int stop() {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        // Death by a signal gives -1, as does running out of the 500 waits of 10 ms; after the
        // latter ended_ is still false and the destructor kills the program.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  bool ended_ = false;
};

// Binding to port 0 lets the system choose, and getsockname reads the choice back. The socket is
// closed so that the program can bind the port itself.
std::uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Drives `client` over a UDP socket connected to the peer until `done` holds or a
// bound of wall-clock time passes. `start` is the client's time zero: its clock must
// never go back between calls.
bool drive(TestClient& client, int fd, std::chrono::steady_clock::time_point start,
           const std::function<bool()>& done) {
  auto now = [&] { return std::chrono::duration_cast<SimTime>(std::chrono::steady_clock::now() - start); };
  const SimTime bound = now() + 20s;
  std::vector<std::uint8_t> buffer(65536);
  // Each round sends what is ready, checks `done`, sleeps until a datagram or a timer, takes what
  // arrived and fires a timer that is due.
  while (now() < bound) {
    while (const std::size_t size = client.poll_transmit(now(), buffer)) send(fd, buffer.data(), size, 0);
    if (done()) return true;
    int wait_ms = 100;
    if (const auto next = client.next_timeout()) {
      // Rounded up, so 2.3 ms left waits 3 ms and does not wake too early. A timer already past
      // gives 0, and the cap of 100 ms lets a `done` that depends on time alone be seen.
      wait_ms = static_cast<int>(
          std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(*next - now()).count(), 0, 100));
    }
    pollfd watch{fd, POLLIN, 0};
    poll(&watch, 1, wait_ms);
    for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;) {
      client.handle_datagram(now(), std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (const auto next = client.next_timeout(); next && *next <= now()) client.handle_timeout(now());
  }
  return done();
}

// The program on a free loopback port with a fresh identity, and a client socket
// connected to it.
class QuicPeerProgram : public ::testing::Test {
 protected:
  // The ASSERT macros only return from this method, so tests call it inside
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void start(std::vector<std::string> switches) {
    auto made = make_test_identity();
    ASSERT_TRUE(made);
    identity_ = *made;
    dir_ = std::filesystem::temp_directory_path() / ("quic-peer-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program starts.
    std::ofstream(dir_ / "cert.pem") << identity_.cert_pem;
    std::ofstream(dir_ / "key.pem") << identity_.key_pem;
    const std::uint16_t port = free_udp_port();
    std::vector<std::string> args{
        "--listen", "127.0.0.1:" + std::to_string(port), "--cert", (dir_ / "cert.pem").string(),
        "--key",    (dir_ / "key.pem").string(),         "--log",  (dir_ / "events.log").string()};
    args.insert(args.end(), switches.begin(), switches.end());
    program_ = std::make_unique<PeerProgram>(args);
    ASSERT_EQ(program_->first_line(), "ready");

    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting fixes the peer's address: send needs none, and recv takes datagrams from that
    // address only.
    ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    auto client = TestClient::create(identity_.cert_pem, {}, {});
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    start_ = std::chrono::steady_clock::now();
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    std::filesystem::remove_all(dir_);
  }
  bool drive_until(const std::function<bool()>& done) { return drive(*client_, fd_, start_, done); }
  std::vector<std::string> logged_events() const {
    std::ifstream log(dir_ / "events.log");
    std::vector<std::string> events;
    for (std::string line; std::getline(log, line);)
      events.push_back(nlohmann::json::parse(line).value("event", ""));
    return events;
  }

  PeerIdentity identity_;
  std::filesystem::path dir_;
  std::unique_ptr<PeerProgram> program_;
  std::unique_ptr<TestClient> client_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point start_;
};

TEST_F(QuicPeerProgram, ServesOverLoopbackLogsAndStopsCleanly) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  TestClient& c = *client_;
  ASSERT_TRUE(drive_until([&] { return c.handshake_completed(); }));
  EXPECT_EQ(c.alpn(), "h3");
  std::mt19937_64 random(9);
  std::vector<std::uint8_t> bytes(100 * 1024);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  auto id = c.open_bidi();
  ASSERT_TRUE(id);
  c.send(*id, bytes, true);
  ASSERT_TRUE(drive_until([&] { return c.stream(*id)->fin_received; }));
  EXPECT_EQ(c.stream(*id)->received_hash.hex(), sha256_hex(bytes));

  // Stopping comes before reading the log, so the program can no longer be writing to it.
  EXPECT_EQ(program_->stop(), 0);
  const auto events = logged_events();
  EXPECT_NE(std::find(events.begin(), events.end(), "handshake_completed"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "stream_fin"), events.end());
}

TEST_F(QuicPeerProgram, AnswersWithStatelessResetsOnceItForgot) {
  ASSERT_NO_FATAL_FAILURE(start({"--reset-after", "50"}));
  TestClient& c = *client_;
  ASSERT_TRUE(drive_until([&] { return c.handshake_completed(); }));
  // 200 ms is well past the 50 ms given to --reset-after. Time alone ends this drive, so its
  // result is not checked.
  const auto forgotten = std::chrono::steady_clock::now() + 200ms;
  drive_until([&] { return std::chrono::steady_clock::now() > forgotten; });
  auto id = c.open_bidi();
  ASSERT_TRUE(id);
  // The client still believes in the connection; this packet is what draws the reset.
  c.send(*id, std::vector<std::uint8_t>(100, 1), true);
  ASSERT_TRUE(drive_until([&] { return c.closed(); }));
  EXPECT_EQ(c.close_info()->kind, CloseKind::StatelessReset);
  EXPECT_EQ(program_->stop(), 0);
}

}  // namespace
}  // namespace quic_peer
