#pragma once
// Command-line values the test harness programs share.
#include <cstdint>
#include <functional>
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

// The TUN side every harness takes: --tun NAME, --addr A/P and --mtu N.
struct TunArgs {
  std::string tun = "ktun0";
  TunAddress address{kuvo_common::IpAddr::v4(10, 201, 0, 1), 24};
  unsigned mtu = 1420;
};

// Walks argv: the TUN options fill `tun`, every other option goes to `other` with a way
// to take its value; an option `other` does not know (it returns false), or a missing
// value, ends the harness.
using TakeValue = std::function<std::string()>;
inline void parse_harness_args(int argc, char** argv, TunArgs& tun,
                               const std::function<bool(const std::string&, const TakeValue&)>& other) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const TakeValue value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--tun") {
      tun.tun = value();
    } else if (arg == "--addr") {
      tun.address = tun_address_arg(value());
    } else if (arg == "--mtu") {
      tun.mtu = std::stoul(value());
    } else if (!other(arg, value)) {
      die("unknown argument " + arg);
    }
  }
}

// An IPv4 or IPv6 address option's value; anything else ends the harness.
inline kuvo_common::IpAddr ip_arg(const std::string& option, const std::string& text) {
  auto ip = kuvo_common::IpAddr::parse(text);
  if (!ip) die("bad " + option);
  return *ip;
}

}  // namespace kuvo_test
