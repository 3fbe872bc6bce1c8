#pragma once
// The task of one UDP session through the tunnel: DNS on port 53, else the routing
// decision on the first datagram and a relay through the chosen outbound's association,
// ended when the network under the instance changes.
#include <asio/awaitable.hpp>
#include <memory>

namespace kuvo_common::runtime {
class Clock;
}
namespace kuvo_tun {
struct TunUdpSession;
}

namespace kuvo_core {

struct Instance;

asio::awaitable<void> udp_flow(kuvo_tun::TunUdpSession session, std::shared_ptr<const Instance> instance);

}  // namespace kuvo_core
