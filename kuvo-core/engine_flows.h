#pragma once
// The engine's flow starter for the instance run: every announced TCP connection and UDP
// session becomes a flow task holding its own reference to the instance.
#include <memory>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-tun/run_instance.h"

namespace kuvo_core {

struct Instance;

class EngineFlows final : public kuvo_tun::FlowStarter {
 public:
  EngineFlows(std::shared_ptr<const Instance> instance, std::shared_ptr<kuvo_common::runtime::Clock> clock);

  asio::awaitable<void> tcp_flow_task(kuvo_tun::TunTcpConn conn) override;
  asio::awaitable<void> udp_flow(kuvo_tun::TunUdpSession session) override;

 private:
  std::shared_ptr<const Instance> instance_;
  std::shared_ptr<kuvo_common::runtime::Clock> clock_;
};

}  // namespace kuvo_core
