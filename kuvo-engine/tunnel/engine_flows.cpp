/*
 * Builds the core's flow starter for one instance, which it may only read, and gives each starter
 * its own system clock object.
 */
#include "kuvo-engine/tunnel/engine_flows.h"

#include "kuvo-common/runtime/clock.h"
#include "kuvo-core/engine_flows.h"

namespace kuvoengine {

std::shared_ptr<kuvo_tun::FlowStarter> make_engine_flows(
    std::shared_ptr<const kuvo_core::Instance> instance) {
  return std::make_shared<kuvo_core::EngineFlows>(std::move(instance),
                                                  std::make_shared<kuvo_common::runtime::SystemClock>());
}

}  // namespace kuvoengine
