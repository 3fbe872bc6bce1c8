// quic-test-peer: the test peer in a UDP loop. One PeerServer per client address, made
// by that client's first Initial; prints "ready" once the socket is bound.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/quic_peer/peer_args.h"
#include "tests/quic_peer/peer_server.h"

namespace {

using quic_peer::PathAddresses;
using quic_peer::PeerServer;
using quic_peer::SimTime;

// Larger than any UDP payload, so recvfrom cannot cut a datagram short. The same buffer serves for
// sending.
constexpr std::size_t kDatagramBuffer = 65536;

// SIGTERM and SIGINT end the loop, so the program exits 0 and its tests see a clean stop.
volatile std::sig_atomic_t stopping = 0;
// Only sets a flag, which is all that may be done freely in a signal handler; the main loop reads
// it at its next turn.
void request_stop(int) { stopping = 1; }

void handle_stop_signals() {
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}
// Caps one wait in poll, so a signal that lands just before poll is still noticed within about a
// second.
constexpr int kIdlePollMs = 1000;

// A file that cannot be opened gives an empty string here, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The raw address bytes are both the map key and, cast back, the destination for sendto, so no
// separate copy of the client's address is kept.
std::string address_key(const sockaddr_storage& address, socklen_t length) {
  return std::string(reinterpret_cast<const char*>(&address), length);
}

int bind_socket(const quic_peer::PeerArgs& args, PathAddresses& path) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // Numeric host and port only, so no name lookup can delay the start or fail it.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(args.listen_host.c_str(), args.listen_port.c_str(), &hints, &found) != 0) return -1;
  const int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const bool bound = fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) == 0;
  freeaddrinfo(found);
  if (!bound) return -1;
  // Asks the kernel for the bound address, because port 0 in the arguments lets it choose the
  // port.
  path.local_length = sizeof path.local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&path.local), &path.local_length);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> raw(argv + 1, argv + argc);
  auto args = quic_peer::parse_peer_args(raw);
  if (!args) {
    std::cerr << "quic-test-peer: " << args.error().text << "\n";
    return 2;
  }
  const quic_peer::PeerIdentity identity{read_file(args->cert_file), read_file(args->key_file)};
  std::ofstream log_file;
  if (!args->log_file.empty()) log_file.open(args->log_file, std::ios::app);
  quic_peer::EventSink events;
  if (log_file.is_open()) {
    // The sink refers to log_file, which is declared before the servers and so outlives them.
    // std::endl flushes each line, so a reader sees events while the peer still runs.
    events = [&log_file](const std::string& line) { log_file << line << std::endl; };
  }

  PathAddresses local{};
  const int fd = bind_socket(*args, local);
  if (fd < 0) {
    std::perror("quic-test-peer: bind");
    return 1;
  }
  handle_stop_signals();
  std::cout << "ready" << std::endl;

  const auto start = std::chrono::steady_clock::now();
  // The servers' clock is the steady time since start, so it begins near zero and never goes back.
  auto now = [&] { return std::chrono::duration_cast<SimTime>(std::chrono::steady_clock::now() - start); };
  std::map<std::string, std::unique_ptr<PeerServer>> servers;
  std::vector<std::uint8_t> buffer(kDatagramBuffer);
  std::uint64_t connections = 0;
  // Connection ids must differ between runs too.
  std::random_device seeds;

  while (!stopping) {
    std::optional<SimTime> next;
    for (const auto& [key, server] : servers) {
      const auto at = server->next_timeout();
      if (at && (!next || *at < *next)) next = at;
    }
    int wait_ms = kIdlePollMs;
    if (next) {
      // Rounded up: with 0.4 ms left a rounded-down wait would be 0 and the loop would spin until
      // the deadline. A deadline already past gives a negative count, which the clamp turns into
      // 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, kIdlePollMs));
    }
    pollfd watch{fd, POLLIN, 0};
    poll(&watch, 1, wait_ms);

    // Drains the non-blocking socket until recvfrom has nothing more, so one wake-up handles all
    // waiting datagrams before any timer or send.
    for (;;) {
      PathAddresses path = local;
      path.remote_length = sizeof path.remote;
      const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&path.remote), &path.remote_length);
      if (n < 0) break;
      const std::string key = address_key(path.remote, path.remote_length);
      auto it = servers.find(key);
      if (it == servers.end()) {
        quic_peer::PeerOptions options = args->options;
        options.seed = seeds() + connections++;
        auto made = PeerServer::create(identity, options, events, path);
        if (!made) {
          std::cerr << "quic-test-peer: " << made.error().text << "\n";
          return 1;
        }
        it = servers.emplace(key, std::move(*made)).first;
      }
      it->second->handle_datagram(now(), std::span(buffer.data(), static_cast<std::size_t>(n)));
      // A stray datagram that neither made a connection nor drew a Retry or Version Negotiation
      // leaves no server behind. One that waits for the client stays, because it holds the token
      // and ids the next Initial is checked against.
      if (!it->second->accepted() && !it->second->expects_client()) servers.erase(it);
    }

    for (auto it = servers.begin(); it != servers.end();) {
      PeerServer& server = *it->second;
      const SimTime at = now();
      // Timers run before the send loop, so packets they cause go out in this same pass.
      if (const auto due = server.next_timeout(); due && *due <= at) server.handle_timeout(at);
      const auto& remote = it->first;
      while (const std::size_t size = server.poll_transmit(now(), buffer)) {
        sendto(fd, buffer.data(), size, 0, reinterpret_cast<const sockaddr*>(remote.data()),
               static_cast<socklen_t>(remote.size()));
      }
      // A closed server stays while it still has a timer pending. Erasing returns the next
      // iterator, hence the increment in the other branch only.
      if (server.closed() && !server.next_timeout()) {
        it = servers.erase(it);
      } else {
        ++it;
      }
    }
  }
  ::close(fd);
  return 0;
}
