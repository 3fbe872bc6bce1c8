#pragma once
// The flow starter the engine hands to each instance run: the core's flow tasks on the
// system clock.
#include <memory>

#include "kuvo-core/instance.h"
#include "kuvo-tun/run_instance.h"

namespace kuvoengine {

std::shared_ptr<kuvo_tun::FlowStarter> make_engine_flows(std::shared_ptr<const kuvo_core::Instance> instance);

}  // namespace kuvoengine
