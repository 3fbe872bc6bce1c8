#pragma once
// The pieces of a naive CONNECT exchange that need no connection: the request's
// authority and padding header, the reply's status text and the probe delay.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kuvo-common/target_host.h"
#include "kuvo-transport/naive/conn_state.h"

namespace kuvo_transport::naive {

// "host:port" (IPv6 in brackets), or nothing when it cannot be a request authority.
std::optional<std::string> connect_authority(const kuvo_common::TargetHost& host, std::uint16_t port);
// The "padding" header value from one draw of the client's generator: 30-61
// characters, sixteen chosen ones then "~".
std::string padding_header_value(std::uint64_t draw);
// "403 Forbidden"; "<unknown status code>" after the number when HTTP names none.
std::string status_text(int status);
// How long a stream waits for the node's reply before asking the driver to probe.
std::chrono::milliseconds reply_probe_delay(const NaiveConnState& state, Stamp now);

}  // namespace kuvo_transport::naive
