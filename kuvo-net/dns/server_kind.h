#pragma once
// Where the resolver answers a query, and what a DNS rule does.
#include <cstdint>
#include <string_view>
#include <variant>

namespace kuvo_net::dns {

// The names appear in log lines.
enum class DnsServerKind : std::uint8_t { Local, Remote, Fake };

constexpr std::string_view dns_server_kind_name(DnsServerKind kind) {
  switch (kind) {
    case DnsServerKind::Local: return "Local";
    case DnsServerKind::Remote: return "Remote";
    case DnsServerKind::Fake: return "Fake";
  }
  return "Local";
}

// A refusal: NOERROR without records.
struct DnsReject {
  friend bool operator==(DnsReject, DnsReject) = default;
};
using DnsAction = std::variant<DnsServerKind, DnsReject>;

}  // namespace kuvo_net::dns
