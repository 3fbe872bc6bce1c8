/*
 * Reads the engine's received-bytes total, and separately sends a small HTTP request and looks at
 * the first bytes of the answer. Failures on either path come back as an empty value or false,
 * without a reason.
 */
#include "core/src/diagnostics/tunnel_checks.h"

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/src/diagnostics/tcp_connect.h"
#include "kuvo/settings.h"

namespace kuvocore::diagnostics {
namespace {

constexpr std::uint16_t kCheckPort = 443;
constexpr std::chrono::milliseconds kCheckLimit{8000};
constexpr std::string_view kStatusStart = "HTTP/";

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a send to a connection closed by the peer would raise SIGPIPE, which by
    // default ends the process. A send may also take only part of the data, so the rest goes round
    // again.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool read_exactly(int fd, char* into, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    const ssize_t read = ::recv(fd, into + got, size - got, 0);
    // Zero means that the peer closed before all the bytes came.
    if (read <= 0) return false;
    got += static_cast<std::size_t>(read);
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> tunnel_download_total(VpnService& vpn) {
  std::optional<ControlClient> client;
  {
    const std::lock_guard hold(vpn.mutex);
    client = vpn.state.control;
  }
  if (!client) return std::nullopt;
  // Asked after the lock is released, so a slow answer does not hold up others that need
  // vpn.mutex.
  const auto totals = engine_totals(*client);
  if (!totals) return std::nullopt;
  return totals->download;
}

bool https_reachable(std::string_view address, std::uint16_t port) {
  const auto ip = kuvo_common::IpAddr::parse_v4(address);
  if (!ip) return false;
  auto socket = connect_within({*ip, port}, kCheckLimit);
  if (!socket) return false;
  set_io_limits(socket->get(), kCheckLimit);
  const std::string request =
      fmt::format("HEAD / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", address);
  if (!send_all(socket->get(), request)) return false;
  char start[kStatusStart.size()];
  // The status itself does not matter: an error reply such as "HTTP/1.1 400" also shows that data
  // came back.
  return read_exactly(socket->get(), start, sizeof start) &&
         std::string_view(start, sizeof start) == kStatusStart;
}

bool https_reachable() { return https_reachable(kuvo::settings::https_check_address, kCheckPort); }

}  // namespace kuvocore::diagnostics
