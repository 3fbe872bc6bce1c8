#pragma once
// The texts of the diagnostics and the tunnel watchdog: the warning keys sent to the
// client, the probe's report texts and the log lines.
#include <string_view>

namespace kuvocore::diagnostics {

inline constexpr std::string_view kWarnNodeUnreachable = "warn_node_unreachable";
inline constexpr std::string_view kWarnFirewall = "warn_firewall";
inline constexpr std::string_view kWarnTunnelDead = "warn_tunnel_dead";
// Kept as the client's vocabulary names it, though on this platform the refusal
// comes from the local packet filter.
inline constexpr std::string_view kFirewallCulprit = "брандмауэр Windows";

// The probe's report texts, by outcome; the first placeholder is the label.
inline constexpr std::string_view kReportOk = "{}: TCP за {} мс, TLS за {} мс";
inline constexpr std::string_view kReportTcpTimeout = "{}: TCP — нет ответа на SYN (пакеты гасят по дороге)";
inline constexpr std::string_view kReportTcpForbidden = "{}: TCP запрещён системой ({})";
inline constexpr std::string_view kReportTcpRefused = "{}: TCP — отказ ({})";
inline constexpr std::string_view kReportTcpError = "{}: TCP — ошибка ({})";
inline constexpr std::string_view kReportTlsTimeout = "{}: TCP за {} мс, TLS замолчал посреди рукопожатия";
inline constexpr std::string_view kReportTlsReset = "{}: TCP за {} мс, TLS оборван ({})";
inline constexpr std::string_view kReportTlsFailed = "{}: TCP за {} мс, TLS не прошёл ({})";
inline constexpr std::string_view kReportNotProbed = "{}: не проверяли ({})";

inline constexpr std::string_view kNodeLabel = "нода";
inline constexpr std::string_view kOverUdp = "{} ходит по UDP";
inline constexpr std::string_view kCdnUnresolved = "адрес CDN не разрешён";
inline constexpr std::string_view kNodeUnresolved = "адрес ноды не разрешён";
inline constexpr std::string_view kTlsNotBuilt = "TLS не собрался: {}";
inline constexpr std::string_view kHandshakeInterrupted = "the handshake process was interrupted";

// The diagnostics report, one log line each.
inline constexpr std::string_view kReportProbe = "проверка: нода мимо туннеля — {}";
inline constexpr std::string_view kReportNoProbe = "проверка: ноду не пробовали";
inline constexpr std::string_view kReportNoStrangers = "проверка: посторонних программ в сети не видно";
inline constexpr std::string_view kReportNothingFound = "проверка: мешающего не найдено";
inline constexpr std::string_view kReportTold = "проверка: человеку сказано «{}»{}";
inline constexpr std::string_view kReportTook = "проверка заняла {} мс";
inline constexpr std::string_view kProbeFailedTunnelWorks =
    "проверка мимо туннеля не прошла, но нода через туннель отвечает — помеху не показываю";

// The watchdog's log lines.
inline constexpr std::string_view kTunnelCheckPasses = "проверка через туннель проходит";
inline constexpr std::string_view kTunnelCheckFails =
    "туннель поднят, но проверка через него не проходит ({})";
inline constexpr std::string_view kNothingThrough = "через туннель не идёт ничего — перечитываю конфиг";

}  // namespace kuvocore::diagnostics
