#pragma once
// Command-line values the test harness programs share.
#include <cstdint>
#include <string>

#include "kuvo-common/decimal.h"
#include "kuvo-common/ip_addr.h"
#include "tests/lib/harness_log.h"

namespace kuvo_test {

struct TunAddress {
  kuvo_common::IpAddr address;
  std::uint8_t prefix = 0;
};

// "10.201.0.1/24"; anything else ends the harness.
inline TunAddress tun_address_arg(const std::string& text) {
  const auto slash = text.find('/');
  const auto ip = kuvo_common::IpAddr::parse(text.substr(0, slash));
  const auto prefix = slash == std::string::npos
                          ? std::nullopt
                          : kuvo_common::parse_decimal<std::uint8_t>(text.substr(slash + 1), 128);
  if (!ip || !prefix) die("bad --addr " + text);
  return {*ip, *prefix};
}

}  // namespace kuvo_test
