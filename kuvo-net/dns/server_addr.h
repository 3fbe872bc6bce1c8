#pragma once
// The address of a configured DNS server, as written in the document's DNS servers
// and in /etc/resolv.conf.
#include <optional>
#include <string_view>

#include "kuvo-common/dns_port.h"
#include "kuvo-common/ip_addr.h"

namespace kuvo_net::dns {

// "1.2.3.4:5353" or "[2001:db8::1]:5353"; else a bare IPv4 or IPv6 address with port
// 53. Host names, zones and anything else give nothing.
std::optional<kuvo_common::SocketAddr> parse_dns_server_addr(std::string_view text);

}  // namespace kuvo_net::dns
