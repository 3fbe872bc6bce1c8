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

// Would pin the node's and the CDN's addresses into the outbound; leaves it as it is:
// the engine resolves node names itself.
void pre_resolve_link(nlohmann::json& outbound);

// Would pick the system resolver the engine asks; empty: the engine asks the system.
std::string choose_pinned_resolver();

// Would tell whether the pinned resolver still answers; says it does.
bool resolver_still_present(std::string_view resolver);

// Would look for another upstream resolver once the pinned one is gone; finds none.
std::string find_upstream_resolver();

}  // namespace kuvocore
