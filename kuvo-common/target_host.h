#pragma once
// A destination host: an IP address or a lower-cased name.
#include <string>
#include <string_view>
#include <variant>

#include "kuvo-common/ip_addr.h"

namespace kuvo_common {

class TargetHost {
 public:
  explicit TargetHost(IpAddr ip) : host_(ip) {}
  // A name as given; use parse_target_host to lower-case it.
  explicit TargetHost(std::string name) : host_(std::move(name)) {}

  bool is_ip() const { return std::holds_alternative<IpAddr>(host_); }
  const IpAddr* ip() const { return std::get_if<IpAddr>(&host_); }
  const std::string* name() const { return std::get_if<std::string>(&host_); }

  // A name unchanged, IPv4 dotted, IPv6 in square brackets.
  std::string to_string() const;

  friend bool operator==(const TargetHost&, const TargetHost&) = default;

 private:
  std::variant<IpAddr, std::string> host_;
};

// IPv4 literal, IPv6 literal with or without brackets, else a name with A–Z lowered.
// Never fails: anything that is not an address is a name, checked no further.
TargetHost parse_target_host(std::string_view text);

}  // namespace kuvo_common
