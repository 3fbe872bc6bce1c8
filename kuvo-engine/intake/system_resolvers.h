#pragma once
// The system's own DNS servers as /etc/resolv.conf names them; the instance's DNS uses
// them as its network resolvers.
#include <filesystem>
#include <vector>

#include "kuvo-common/ip_addr.h"

namespace kuvoengine {

// Every usable "nameserver " line in file order; a built-in public resolver (port 53)
// when there is none or the file cannot be read.
std::vector<kuvo_common::SocketAddr> read_system_resolvers(
    const std::filesystem::path& resolv_conf = "/etc/resolv.conf");

// The built-in resolver that stands in when the system names none.
kuvo_common::SocketAddr fallback_system_resolver();

}  // namespace kuvoengine
