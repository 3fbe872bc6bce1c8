/*
 * Times how reachable hosts are and turns each outcome into Russian text for the support report. A
 * location's key is opened into a link, whose host and port are resolved and then tried over TCP;
 * a CDN host named in the link takes the same path on port 443. Name and connection failures
 * become part of the returned line instead of ending the probe, so the reader still sees them.
 */
#include "src/core/support/report_probes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "src/core/keys/open_key.h"
#include "src/core/locations/ping_targets.h"
#include "src/core/support/report_texts.h"

namespace kuvo_client {
namespace {

using ProbeClock = std::chrono::steady_clock;
// Covers the TCP step alone; the name lookup before it has no limit here.
constexpr auto kServerConnectLimit = std::chrono::seconds(4);

long long millis_since(ProbeClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ProbeClock::now() - start).count();
}

std::string trim(const std::string& text) {
  const auto start = text.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r\n\f\v") - start + 1);
}

}  // namespace

// The socket is non-blocking so that poll decides how long to wait; a blocking connect would
// follow the kernel's own timeout, which can be far longer than the limit.
std::expected<long long, std::string> tcp_connect_timed(const std::string& address, int port,
                                                        std::chrono::milliseconds limit) {
  const auto start = ProbeClock::now();
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton takes a dotted IPv4 literal and resolves no names, so a host name ends here with the
  // error text.
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1)
    return std::unexpected(std::string("неверный адрес"));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  // errno is kept at once because later calls such as close may overwrite it. EINPROGRESS means
  // the connection is still being set up, not that it failed.
  int error = rc == 0 ? 0 : errno;
  if (rc != 0 && error == EINPROGRESS) {
    pollfd watch{fd, POLLOUT, 0};
    rc = ::poll(&watch, 1, static_cast<int>(limit.count()));
    if (rc == 0) {
      error = ETIMEDOUT;
    } else if (rc < 0) {
      error = errno;
    } else {
      // Writable means the attempt has ended, not that it succeeded: a refusal wakes poll too, and
      // SO_ERROR then holds its code, or 0 for success.
      socklen_t size = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    }
  }
  ::close(fd);
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  return millis_since(start);
}

std::string resolve_host_timed(const std::string& host, int port) {
  const auto start = ProbeClock::now();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return fmt::format("имя не разрешилось ({})", ::gai_strerror(rc));
  std::string address;
  // Takes the first IPv4 entry, as tcp_connect_timed accepts nothing else; a name with IPv6
  // entries alone leaves the address empty.
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof text);
    address = text;
    break;
  }
  ::freeaddrinfo(found);
  if (address.empty()) return "у имени нет IPv4";
  const long long resolved = millis_since(start);
  // A failed connect returns no time, so the failure text needs its own start. A 20 ms lookup and
  // a refusal after 35 ms print as 20 and 35, not 55.
  const auto connect_start = ProbeClock::now();
  const auto connected = tcp_connect_timed(address, port, kServerConnectLimit);
  if (connected) return fmt::format("{}:{} (имя {} мс), TCP за {} мс", address, port, resolved, *connected);
  return fmt::format("{}:{} (имя {} мс), TCP НЕТ за {} мс ({})", address, port, resolved,
                     millis_since(connect_start), connected.error());
}

std::string probe_server(const std::string& label, const std::string& key) {
  const auto opened = open_connection_key(key);
  const std::string link = opened ? trim(*opened) : std::string();
  // A key that did not open and one that opened to blank text both end here, before any network
  // call.
  if (link.empty()) return fmt::format(fmt::runtime(report_texts::kNoKey), label);
  const auto [host, port] = link_host_port(link);
  const auto scheme_end = link.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "?" : link.substr(0, scheme_end);
  std::string line =
      fmt::format("{}: {} {}:{} — {}", label, scheme, host, port, resolve_host_timed(host, port));
  const std::string cdn = link_query_param(link, "cdn");
  if (!cdn.empty()) {
    // The CDN result is a second, indented line inside the same string, so one location still
    // yields one entry for the caller to join.
    line += fmt::format("\n    через CDN {}:443 — {}", cdn, resolve_host_timed(cdn, 443));
    if (link_query_param(link, "cdnup") == "h") line += " (вверх заголовками)";
  }
  return line;
}

}  // namespace kuvo_client
