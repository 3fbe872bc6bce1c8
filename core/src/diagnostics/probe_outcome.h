#pragma once
// The result of one direct probe of the node, its line in the diagnostics report, and
// the warning it makes the client show.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kuvocore::diagnostics {

enum class ProbeClass : std::uint8_t {
  Ok = 0,
  TcpTimeout = 1,
  TcpForbidden = 2,  // the local system refused the connection
  TcpRefused = 3,
  TcpError = 4,
  TlsTimeout = 5,
  TlsReset = 6,
  TlsFailed = 7,
  NotProbed = 8,
};

struct ProbeOutcome {
  ProbeClass kind = ProbeClass::NotProbed;
  std::string label;  // the socket address probed, or "нода"
  std::int64_t tcp_ms = 0;
  std::int64_t tls_ms = 0;
  std::string text;  // the error text, or the reason nothing was probed

  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

// A warning key and its culprit (possibly empty).
using Finding = std::pair<std::string, std::string>;

std::string report_text(const ProbeOutcome& outcome);

// The warning an outcome calls for; nothing when the probe passed, was not made, or
// the local network itself is down.
std::optional<Finding> finding_for(const std::optional<ProbeOutcome>& outcome);

}  // namespace kuvocore::diagnostics
