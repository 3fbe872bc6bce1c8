#include "core/src/engine_run/pending_steps.h"

namespace kuvocore {

void run_diagnostics(std::shared_ptr<VpnService>, std::uint64_t, nlohmann::json) {}

}  // namespace kuvocore
