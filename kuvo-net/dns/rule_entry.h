#pragma once
// One compiled DNS rule: its conditions and its action.
#include "kuvo-net/dns/server_kind.h"
#include "kuvo-net/router/rules.h"

namespace kuvo_net::dns {

struct DnsRuleEntry {
  Rule rule;
  DnsAction action;
};

}  // namespace kuvo_net::dns
