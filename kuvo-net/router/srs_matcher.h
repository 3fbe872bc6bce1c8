#pragma once
// Matching a rule of a rule set against a flow.
#include "kuvo-net/router/flow_meta.h"
#include "kuvo-net/router/srs.h"

namespace kuvo_net {

bool rule_set_rule_matches(const RuleSetRule& rule, const FlowMeta& flow);

// True when a default rule has package names, or a sub-rule at any depth does.
bool rule_needs_process(const RuleSetRule& rule);

}  // namespace kuvo_net
