#pragma once
// The flow starter the engine hands to each instance run. TCP goes through the core's
// flow task; UDP answers DNS on port 53 with the instance's resolver and refuses the
// rest until the core's UDP flow joins it here.
#include <memory>

#include "kuvo-core/instance.h"
#include "kuvo-tun/run_instance.h"

namespace kuvoengine {

std::shared_ptr<kuvo_tun::FlowStarter> make_engine_flows(std::shared_ptr<const kuvo_core::Instance> instance);

}  // namespace kuvoengine
