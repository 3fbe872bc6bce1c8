#pragma once
// The routing half of the instance build: rule-set files are loaded, each rule's
// conditions are compiled into a kuvo_net::Rule, and the route rules become the Router
// with its final action and the sniffing switch.
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kuvo-common/engine_error.h"
#include "kuvo-core/config/route.h"
#include "kuvo-net/router/rules.h"
#include "kuvo-net/router/srs.h"

namespace kuvo_core {

// Rule sets by tag, alive during the build only (the rules keep what they name).
using RuleSetTable = std::unordered_map<std::string, std::shared_ptr<const kuvo_net::RuleSet>>;

// One source's file: read whole and parsed. Config errors "набор правил {}: {}" (path,
// system error) and "{}: {}" (path, the reader's error).
kuvo_common::EngineResult<std::shared_ptr<const kuvo_net::RuleSet>> load_rule_set_source(
    const config::RuleSetSource& source);

// Every source in document order; a source that fails is logged as a warning and left
// out, and a later source with the same tag replaces an earlier one.
RuleSetTable load_rule_sets(const std::vector<config::RuleSetSource>& sources);

// The conditions of one route or DNS rule; Config errors for bad entries.
kuvo_common::EngineResult<kuvo_net::Rule> compile_rule(const config::RuleMatch& match,
                                                       const RuleSetTable& rule_sets);

struct CompiledRoute {
  kuvo_net::Router router;
  bool sniffing = false;  // some rule needs the flow's name from its first bytes
};

// The route rules in document order and the final action (the `final` tag, else the
// outbound tagged "direct"). `positions` maps outbound tags to their positions.
kuvo_common::EngineResult<CompiledRoute> compile_route(
    const config::Route& route, const RuleSetTable& rule_sets,
    const std::unordered_map<std::string, std::size_t>& positions);

}  // namespace kuvo_core
