/*
 * Provides a random secret in hex and a loopback port for access to the engine's counters. Random
 * bytes come from the system unless the caller passes another source, and a port is tried by
 * listening on it briefly.
 */
#include "core/src/engine_run/counters_access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

namespace kuvocore {
namespace {

constexpr std::size_t kSecretBytes = 32;

// The port a fresh listener on 127.0.0.1:`port` got (0: any), nothing when it failed.
std::optional<std::uint16_t> bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // As the engine's own listener does: connections of an earlier run still in TIME_WAIT
  // do not keep the port from it.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  std::optional<std::uint16_t> bound;
  // For port 0 the system picks a number, which only getsockname tells.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 && ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    bound = ntohs(address.sin_port);
  }
  ::close(fd);
  // The listener is closed by now, which leaves the port for the engine to bind.
  return bound;
}

}  // namespace

int system_random(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // May fill only part of the buffer, so the next call goes on at the offset; a signal before
    // any byte came is simply retried.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    filled += static_cast<std::size_t>(got);
  }
  return 0;
}

std::expected<std::string, int> counters_secret(const RandomSource& random) {
  std::array<unsigned char, kSecretBytes> bytes{};
  // On an error no text is made, so the zeros in the array never become a secret.
  if (const int error = random(bytes); error != 0) return std::unexpected(error);
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    // High half first: 0x3f becomes "3f", and 32 bytes give 64 characters.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

std::uint16_t choose_control_port() {
  if (auto preferred = bind_loopback(kPreferredControlPort)) return *preferred;
  if (auto any = bind_loopback(0)) return *any;
  // Reached when neither listener worked; callers get a port number in any case.
  return kPreferredControlPort;
}

}  // namespace kuvocore
