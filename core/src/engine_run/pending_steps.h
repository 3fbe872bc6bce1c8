#pragma once
// Steps of a bring-up whose work is not built yet. Each is one function that does the
// neutral thing, so that the order of the bring-up is already the final one and each
// step can be filled in alone.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kuvocore {

class VpnService;

// Would start the diagnostics of one connection attempt on a thread of their own; starts
// nothing.
void run_diagnostics(std::shared_ptr<VpnService> vpn, std::uint64_t attempt, nlohmann::json outbound);

}  // namespace kuvocore
