/*
 * Connects to the node over TCP, then runs a TLS handshake, and reports the first stage that
 * failed together with the times measured. TCP failures are classed by error number, handshake
 * failures by elapsed time and by marks found in the error text. A target that holds a reason
 * instead of an address comes back as not probed, without touching the network.
 */
#include "core/src/diagnostics/node_probe.h"

#include <errno.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <openssl/err.h>

#include "core/src/diagnostics/diagnostics_texts.h"
#include "core/src/diagnostics/tcp_connect.h"
#include "core/src/diagnostics/tls_client_context.h"
#include "kuvo-common/unicode_case.h"

namespace kuvocore::diagnostics {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kConnectLimit{2500};
// Serves both as the socket's I/O limit and as the threshold in handshake_class, so a read that
// waits out the full limit is classed as a timeout whatever its text says.
constexpr milliseconds kHandshakeLimit{3000};
// Error texts of a handshake that stalled, and of one that was cut (Windows numbers
// and Russian texts included); compared with the text in lower case.
constexpr std::array<std::string_view, 4> kStalledMarks = {"timed out", "would block", "10060", "превышен"};
// Marks must be written in lower case, or the lowered text can never match them.
constexpr std::array<std::string_view, 4> kCutMarks = {"reset", "10054", "разорвал", "aborted"};

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

bool holds_any(std::string_view text, std::span<const std::string_view> marks) {
  return std::ranges::any_of(
      marks, [&](std::string_view mark) { return text.find(mark) != std::string_view::npos; });
}

ProbeClass tcp_class(const ConnectFailure& failure) {
  // Tested first: a timeout is decided by its flag, whatever the error number holds.
  if (failure.timed_out) return ProbeClass::TcpTimeout;
  if (failure.error == EACCES || failure.error == EPERM) return ProbeClass::TcpForbidden;
  if (failure.error == ECONNREFUSED) return ProbeClass::TcpRefused;
  return ProbeClass::TcpError;
}

std::string handshake_error_text(SSL* ssl, int result, int saved_errno) {
  // SSL_get_error looks at the thread's error queue, so it has to run before the texts are taken
  // from it.
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_SSL:
      if (auto text = take_tls_error_text(); !text.empty()) return text;
      break;
    case SSL_ERROR_SYSCALL:
      if (auto text = take_tls_error_text(); !text.empty()) return text;
      // With no queued text and errno 0, as when the peer just closes the connection, the fixed
      // text below is used.
      if (saved_errno != 0) return system_error_text(saved_errno);
      break;
    default: break;
  }
  return std::string(kHandshakeInterrupted);
}

// Time wins over text: "Connection reset by peer" after 120 ms is TlsReset, but after 3000 ms it
// is TlsTimeout. Stall marks are likewise tried before cut marks.
ProbeClass handshake_class(std::string_view text, std::int64_t tls_ms) {
  const std::string lower = kuvo_common::to_lower_unicode(text);
  if (tls_ms >= kHandshakeLimit.count() || holds_any(lower, kStalledMarks)) return ProbeClass::TlsTimeout;
  if (holds_any(lower, kCutMarks)) return ProbeClass::TlsReset;
  return ProbeClass::TlsFailed;
}

ProbeOutcome probe_address(const ProbeAddress& target) {
  // Starts as NotProbed, so a TLS object that can't be built is reported that way even though TCP
  // connected.
  ProbeOutcome outcome{.kind = ProbeClass::NotProbed,
                       .label = target.address.to_string(),
                       .tcp_ms = 0,
                       .tls_ms = 0,
                       .text = {}};
  const auto tcp_start = Clock::now();
  auto socket = connect_within(target.address, kConnectLimit);
  if (!socket) {
    outcome.kind = tcp_class(socket.error());
    // A timeout keeps its text empty; its report line has no place for one.
    if (!socket.error().timed_out) outcome.text = system_error_text(socket.error().error);
    return outcome;
  }
  outcome.tcp_ms = ms_since(tcp_start);
  set_io_limits(socket->get(), kHandshakeLimit);

  auto context = unverified_tls_context();
  Ssl ssl(context ? SSL_new(context->get()) : nullptr);
  if (!ssl || SSL_set_fd(ssl.get(), socket->get()) != 1) {
    std::string text = context ? take_tls_error_text() : context.error();
    outcome.text = fmt::format(fmt::runtime(kTlsNotBuilt), text);
    return outcome;
  }
  // Without a server name this is the address as text, which the parse below recognises, so no SNI
  // is sent.
  const std::string host = target.server_name.empty() ? target.address.ip.to_string() : target.server_name;
  // A name goes out as SNI; an address has no place there.
  if (!kuvo_common::IpAddr::parse(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());

  const auto tls_start = Clock::now();
  // Leftovers in the thread's error queue would mislead SSL_get_error, and errno must start at 0
  // for a zero afterwards to mean that no system error occurred.
  ERR_clear_error();
  errno = 0;
  const int result = SSL_connect(ssl.get());
  // Saved at once, since any later call may overwrite errno.
  const int saved_errno = errno;
  if (result == 1) {
    outcome.kind = ProbeClass::Ok;
    outcome.tls_ms = ms_since(tls_start);
    return outcome;
  }
  outcome.text = handshake_error_text(ssl.get(), result, saved_errno);
  outcome.kind = handshake_class(outcome.text, ms_since(tls_start));
  return outcome;
}

}  // namespace

ProbeOutcome probe_node_direct(const ProbeTarget& target) {
  if (const auto* reason = std::get_if<std::string>(&target))
    return ProbeOutcome{.kind = ProbeClass::NotProbed,
                        .label = std::string(kNodeLabel),
                        .tcp_ms = 0,
                        .tls_ms = 0,
                        .text = *reason};
  return probe_address(std::get<ProbeAddress>(target));
}

}  // namespace kuvocore::diagnostics
