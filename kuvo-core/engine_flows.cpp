/*
 * Passes each connection or session on to the free flow function of the same name, together with
 * the instance and, for TCP, the clock.
 */
#include "kuvo-core/engine_flows.h"

#include "kuvo-core/instance.h"
#include "kuvo-core/tcp_flow.h"
#include "kuvo-core/udp_flow.h"

namespace kuvo_core {

// A null clock is replaced by the system clock, so the flows can use clock_ without a check.
EngineFlows::EngineFlows(std::shared_ptr<const Instance> instance,
                         std::shared_ptr<kuvo_common::runtime::Clock> clock)
    : instance_(std::move(instance)),
      clock_(clock ? std::move(clock) : std::make_shared<kuvo_common::runtime::SystemClock>()) {}

asio::awaitable<void> EngineFlows::tcp_flow_task(kuvo_tun::TunTcpConn conn) {
  // The qualified name is needed: unqualified, the call would find this member function instead.
  return kuvo_core::tcp_flow_task(std::move(conn), instance_, clock_);
}

asio::awaitable<void> EngineFlows::udp_flow(kuvo_tun::TunUdpSession session) {
  return kuvo_core::udp_flow(std::move(session), instance_);
}

}  // namespace kuvo_core
