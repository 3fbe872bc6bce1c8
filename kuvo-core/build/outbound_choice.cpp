/*
 * Turns decoded node settings into an outbound handler that owns a client. std::visit picks the
 * handler_for overload by the type of the settings, so a new alternative in NodeSettings does not
 * compile until it has an overload here. A client that cannot be made passes its error on
 * unchanged.
 */
#include "kuvo-core/build/outbound_choice.h"

#include "kuvo-transport/hysteria2/make_client.h"
#include "kuvo-transport/naive/make_naive_client.h"

namespace kuvo_core {

using kuvo_common::EngineResult;
using kuvo_transport::OutboundHandler;

namespace {

EngineResult<OutboundHandler> handler_for(const kuvo_transport::NaiveSettings& settings,
                                          const BuildContext& context) {
  // The client gets a bare clock pointer, null when the context has none; this call gives it no
  // share in the clock's ownership.
  auto client = kuvo_transport::naive::make_naive_client(settings, context.executor, context.clock.get());
  if (!client) return std::unexpected(std::move(client.error()));
  return kuvo_transport::NaiveOutbound{.client = std::move(*client)};
}

EngineResult<OutboundHandler> handler_for(const kuvo_transport::Hysteria2Settings& settings,
                                          const BuildContext& context) {
  auto client = kuvo_transport::make_hysteria2_client(settings, context.executor, context.clock.get());
  if (!client) return std::unexpected(std::move(client.error()));
  return kuvo_transport::Hysteria2Outbound{.client = std::move(*client)};
}

}  // namespace

EngineResult<OutboundHandler> node_handler(const NodeSettings& settings, const BuildContext& context) {
  return std::visit([&context](const auto& node) { return handler_for(node, context); }, settings);
}

}  // namespace kuvo_core
