/*
 * Turns a probe outcome into a line for the log and into the warning, if there is one, for the
 * client. Both functions switch on the same kinds, and a new kind needs a decision in each: left
 * out, it would be reported as not probed and yet warned about as an unreachable node.
 */
#include "core/src/diagnostics/probe_outcome.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/src/diagnostics/diagnostics_texts.h"

namespace kuvocore::diagnostics {
namespace {

// The system's texts for a network that is down (Windows numbers and Russian texts
// included); matched as written, letter case too.
constexpr std::array<std::string_view, 5> kNetworkDownMarks = {"10051", "10065", "unreachable", "недостижим",
                                                               "отключенной сети"};

// "Network is unreachable" matches, while "No route to host" holds none of the marks and so still
// leads to a warning about the node.
bool network_down(std::string_view text) {
  return std::ranges::any_of(
      kNetworkDownMarks, [&](std::string_view mark) { return text.find(mark) != std::string_view::npos; });
}

}  // namespace

// The templates are read at run time, so an argument list shorter than its placeholders throws
// fmt::format_error instead of failing to compile.
std::string report_text(const ProbeOutcome& o) {
  switch (o.kind) {
    case ProbeClass::Ok: return fmt::format(fmt::runtime(kReportOk), o.label, o.tcp_ms, o.tls_ms);
    case ProbeClass::TcpTimeout: return fmt::format(fmt::runtime(kReportTcpTimeout), o.label);
    case ProbeClass::TcpForbidden: return fmt::format(fmt::runtime(kReportTcpForbidden), o.label, o.text);
    case ProbeClass::TcpRefused: return fmt::format(fmt::runtime(kReportTcpRefused), o.label, o.text);
    case ProbeClass::TcpError: return fmt::format(fmt::runtime(kReportTcpError), o.label, o.text);
    case ProbeClass::TlsTimeout: return fmt::format(fmt::runtime(kReportTlsTimeout), o.label, o.tcp_ms);
    case ProbeClass::TlsReset: return fmt::format(fmt::runtime(kReportTlsReset), o.label, o.tcp_ms, o.text);
    case ProbeClass::TlsFailed: return fmt::format(fmt::runtime(kReportTlsFailed), o.label, o.tcp_ms, o.text);
    case ProbeClass::NotProbed: break;
  }
  return fmt::format(fmt::runtime(kReportNotProbed), o.label, o.text);
}

std::optional<Finding> finding_for(const std::optional<ProbeOutcome>& outcome) {
  // No outcome means the probe itself broke, which says nothing about the node.
  if (!outcome) return std::nullopt;
  switch (outcome->kind) {
    case ProbeClass::Ok:
    case ProbeClass::NotProbed: return std::nullopt;
    case ProbeClass::TcpForbidden: return Finding{std::string(kWarnFirewall), std::string(kFirewallCulprit)};
    case ProbeClass::TcpError:
      // When the local network is down the node is not to blame. Only TcpError is checked for
      // this; timeouts, refusals and TLS failures go straight to the node warning.
      if (network_down(outcome->text)) return std::nullopt;
      break;
    default: break;
  }
  return Finding{std::string(kWarnNodeUnreachable), ""};
}

}  // namespace kuvocore::diagnostics
