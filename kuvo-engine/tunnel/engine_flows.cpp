#include "kuvo-engine/tunnel/engine_flows.h"

#include "kuvo-common/runtime/clock.h"
#include "kuvo-core/tcp_flow.h"
#include "kuvo-net/dns/resolver.h"
#include "kuvo-tun/packet_path.h"

namespace kuvoengine {
namespace {

class EngineFlows final : public kuvo_tun::FlowStarter {
 public:
  explicit EngineFlows(std::shared_ptr<const kuvo_core::Instance> instance)
      : instance_(std::move(instance)), clock_(std::make_shared<kuvo_common::runtime::SystemClock>()) {}

  asio::awaitable<void> tcp_flow_task(kuvo_tun::TunTcpConn conn) override {
    return kuvo_core::tcp_flow_task(std::move(conn), instance_, clock_);
  }

  asio::awaitable<void> udp_flow(kuvo_tun::TunUdpSession session) override {
    // The coroutine keeps its own reference, like every flow.
    auto instance = instance_;
    if (session.dst.port != kuvo_core::kDnsPort || !instance->dns) {
      kuvo_tun::send_udp_refusal(session.reply);
      co_return;
    }
    while (auto query = co_await session.datagrams.recv()) {
      auto handling = kuvo_net::dns::handle_dns_query(*instance->dns, *query, std::nullopt, nullptr);
      auto answer = co_await std::move(handling);
      if (!answer) continue;
      if (!kuvo_tun::send_udp_reply(session.reply, {session.dst.ip, 0}, std::move(*answer))) co_return;
    }
  }

 private:
  std::shared_ptr<const kuvo_core::Instance> instance_;
  std::shared_ptr<kuvo_common::runtime::Clock> clock_;
};

}  // namespace

std::shared_ptr<kuvo_tun::FlowStarter> make_engine_flows(
    std::shared_ptr<const kuvo_core::Instance> instance) {
  return std::make_shared<EngineFlows>(std::move(instance));
}

}  // namespace kuvoengine
