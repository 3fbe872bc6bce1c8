#pragma once
// What a resolv.conf file says: its nameserver lines, and whether systemd-resolved
// wrote it.
#include <filesystem>
#include <vector>

#include "core/src/resolvers/resolver_address.h"

namespace kuvocore {

// The first address of each "nameserver" line, in file order; an address that does not
// parse (one with a zone suffix among them) is skipped. Empty when the file cannot be
// opened; a read error keeps what was found.
std::vector<ResolverAddress> read_nameservers(const std::filesystem::path& path);

// Whether a comment line among the file's leading comments names systemd-resolved.
bool managed_by_resolved(const std::filesystem::path& path);

// Every address is a loopback one, and there is at least one: the system asks a local stub.
bool is_local_stub(const std::vector<ResolverAddress>& nameservers);

}  // namespace kuvocore
