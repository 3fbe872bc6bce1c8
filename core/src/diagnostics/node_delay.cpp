/*
 * Resolves a node to an IPv4 address, connects, and runs a TLS handshake through a custom BIO that
 * notes the time of the first send and the first receive. The delay is the gap between those two
 * stamps, so name lookup and the TCP connection are not part of it; only a refused connection is
 * timed from the connect itself. The stamps live on the probe's stack and reach the callbacks
 * through the BIO's data pointer, which must be set before the handshake starts. The BIO method is
 * built once and shared by all probes.
 */
#include "core/src/diagnostics/node_delay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/src/diagnostics/tcp_connect.h"
#include "core/src/diagnostics/tls_client_context.h"

namespace kuvocore::diagnostics {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kDelayConnectLimit{2000};
constexpr std::chrono::milliseconds kDelayIoLimit{2000};

struct ParsedTarget {
  std::string address;  // "host:port"
  std::string host;
  std::string port;
  std::string server_name;
};

// "[2001:db8::1]:8443/sni.example" gives port "8443", host "2001:db8::1" and server name
// "sni.example". The port follows the last colon, since an IPv6 address has colons of its own.
// Without a colon the port stays empty, which the probe refuses.
ParsedTarget parse_target(std::string_view target) {
  ParsedTarget parsed;
  const auto slash = target.find('/');
  parsed.address = std::string(target.substr(0, slash));
  const std::string_view address = parsed.address;
  const auto colon = address.rfind(':');
  std::string_view host = address.substr(0, colon);
  if (colon != std::string_view::npos) parsed.port = std::string(address.substr(colon + 1));
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  parsed.host = std::string(host);
  const std::string_view name =
      slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
  // A target without a slash and one that ends in a slash both fall back to the host.
  parsed.server_name = name.empty() ? parsed.host : std::string(name);
  return parsed;
}

std::optional<kuvo_common::SocketAddr> first_ipv4(const ParsedTarget& target) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  hints.ai_flags = AI_NUMERICSERV;  // a port is a number, never a service name
  if (::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found) != 0 || !found)
    return std::nullopt;
  // Frees the whole list on return; the address and port are copied out of its first entry before
  // that.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, ::freeaddrinfo);
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  return kuvo_common::SocketAddr{kuvo_common::IpAddr::v4(ntohl(v4->sin_addr.s_addr)), ntohs(v4->sin_port)};
}

// A socket BIO that notes when the first bytes went out and when the first came in.
struct Stamps {
  int fd = -1;
  std::optional<Clock::time_point> first_write;
  std::optional<Clock::time_point> first_read;
};

int stamped_write(BIO* bio, const char* data, int length) {
  auto* stamps = static_cast<Stamps*>(BIO_get_data(bio));
  // MSG_NOSIGNAL makes a connection closed by the peer an error return; without it SIGPIPE could
  // end the process.
  const ssize_t sent = ::send(stamps->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (sent > 0 && !stamps->first_write) stamps->first_write = Clock::now();
  return static_cast<int>(sent);
}

int stamped_read(BIO* bio, char* data, int length) {
  auto* stamps = static_cast<Stamps*>(BIO_get_data(bio));
  // The result goes back as it is, with no retry flag set on the BIO, so an error or a time limit
  // ends the handshake instead of repeating the read.
  const ssize_t got = ::recv(stamps->fd, data, static_cast<std::size_t>(length), 0);
  if (got > 0 && !stamps->first_read) stamps->first_read = Clock::now();
  return static_cast<int>(got);
}

// OpenSSL flushes the BIO after writing its messages and takes 0 as a failure, so flush must
// answer 1 although nothing is buffered here.
long stamped_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int stamped_create(BIO* bio) {
  // A new BIO counts as uninitialised, and OpenSSL refuses to read or write through it until this
  // is set.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* stamping_method() {
  // Initialised once even when several probes start together. A null result is kept as well, and
  // every probe that reaches this point then returns kDelayFailed.
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stamping socket");
    if (!made) return made;
    BIO_meth_set_write(made, stamped_write);
    BIO_meth_set_read(made, stamped_read);
    BIO_meth_set_ctrl(made, stamped_ctrl);
    BIO_meth_set_create(made, stamped_create);
    return made;
  }();
  return method;
}

// Drops the fraction: 12.9 ms gives 12.
std::int64_t whole_ms(Clock::duration span) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

}  // namespace

std::int64_t probe_node_delay(std::string_view target_text, SSL_CTX* context) {
  const ParsedTarget target = parse_target(target_text);
  std::uint16_t port = 0;
  // Parsing into 16 bits refuses "65536", and the check of `end` refuses trailing text such as
  // "443x".
  const auto [end, error] =
      std::from_chars(target.port.data(), target.port.data() + target.port.size(), port);
  if (target.port.empty() || error != std::errc() || end != target.port.data() + target.port.size())
    return kDelayFailed;
  const auto address = first_ipv4(target);
  if (!address) return kDelayFailed;

  // Taken after the lookup, so the time given for a refused connection does not include name
  // resolution.
  const auto started = Clock::now();
  auto socket = connect_within(*address, kDelayConnectLimit);
  if (!socket) {
    // A reset came back: the node's address answers.
    if (!socket.error().timed_out && socket.error().error == ECONNREFUSED)
      return whole_ms(Clock::now() - started);
    return kDelayFailed;
  }
  set_io_limits(socket->get(), kDelayIoLimit);

  // Declared before `ssl`, so it outlives the BIO that points to it.
  Stamps stamps{.fd = socket->get(), .first_write = {}, .first_read = {}};
  const BIO_METHOD* method = stamping_method();
  // A null method or context leaves `ssl` null and then `bio` null, so one check below covers
  // every failed step.
  Ssl ssl(method && context ? SSL_new(context) : nullptr);
  BIO* bio = ssl ? BIO_new(method) : nullptr;
  if (!bio) return kDelayFailed;
  BIO_set_data(bio, &stamps);
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL owns the BIO now
  SSL_set_tlsext_host_name(ssl.get(), target.server_name.c_str());

  SSL_connect(ssl.get());  // failed or not, the exchange's first round trip is what counts
  take_tls_error_text();
  // Any first bytes count, even a TLS alert that rejects the handshake; silence or a plain close
  // gives no delay.
  if (!stamps.first_write || !stamps.first_read) return kDelayFailed;
  if (*stamps.first_read <= *stamps.first_write) return 0;
  return whole_ms(*stamps.first_read - *stamps.first_write);
}

}  // namespace kuvocore::diagnostics
