#pragma once
// Test stand-in for the engine's flow tasks: each announced TCP connection or UDP
// session is relayed straight to a socket on the upstream host (same port). A few
// ports behave differently so that tests can drive the flow side of a connection:
//   UDP 9     the session is refused (ICMP port unreachable);
//   TCP 9400  the flow reads one chunk, then aborts the connection (Close);
//   TCP 9401  the flow aborts at once;
//   TCP 9500  no upstream: the flow reads until the application's FIN, then finishes.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kuvo-common/ip_addr.h"
#include "kuvo-tun/device.h"
#include "kuvo-tun/packet_path.h"

namespace kuvo_tun::testing {

inline constexpr std::uint16_t kRefusedUdpPort = 9;
inline constexpr std::uint16_t kCloseAfterDataPort = 9400;
inline constexpr std::uint16_t kCloseAtOncePort = 9401;
inline constexpr std::uint16_t kHoldPort = 9500;

// What the packet path below starts for each announced connection and session.
class PathFlows {
 public:
  virtual ~PathFlows() = default;
  virtual asio::awaitable<void> tcp_flow_task(TunTcpConn conn) = 0;
  virtual asio::awaitable<void> udp_flow(TunUdpSession session) = 0;
};

struct PathParams {
  std::size_t mtu = 1500;
  kuvo_common::IpAddr address;
  std::uint8_t prefix = 30;
};

// The stack task on `device` with a flow task for every connection and session it
// announces; returns once the stack task has ended and every flow is cancelled.
asio::awaitable<void> run_packet_path(PathParams params, std::shared_ptr<TunDevice> device,
                                      std::shared_ptr<PathFlows> flows);

class RelayFlows : public PathFlows {
 public:
  // `event` receives one line per announced connection ("tcp A → B") and per datagram
  // the flow takes ("udp A → B N"); may be empty.
  RelayFlows(kuvo_common::IpAddr upstream, std::function<void(const std::string&)> event = {})
      : upstream_(upstream), event_(std::move(event)) {}

  asio::awaitable<void> tcp_flow_task(TunTcpConn conn) override;
  asio::awaitable<void> udp_flow(TunUdpSession session) override;

 private:
  kuvo_common::IpAddr upstream_;
  std::function<void(const std::string&)> event_;
};

}  // namespace kuvo_tun::testing
