#pragma once
// The report's network probes: a timed TCP connection, a name resolved and connected,
// and one server location's line. Blocking; the report runs them off the UI thread.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace kuvo_client {

// Milliseconds until the connection to an IPv4 address stood, or the error's text.
std::expected<long long, std::string> tcp_connect_timed(const std::string& address, int port,
                                                        std::chrono::milliseconds limit);
std::string resolve_host_timed(const std::string& host, int port);
// `key` may be an envelope, plain text or empty.
std::string probe_server(const std::string& label, const std::string& key);

}  // namespace kuvo_client
