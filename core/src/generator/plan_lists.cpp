#include "core/src/generator/plan_lists.h"

#include "core/src/generator/site_lists.h"

namespace kuvocore::generator {

namespace {
// Fake answers live one second, so a name that leaves the list is routed anew soon.
constexpr int kFakeAnswerTtl = 1;
}  // namespace

ModeTags mode_tags(bool selected) {
  if (selected) return {kProxyTag, kDirectTag, kDnsLocal};
  return {kDirectTag, kProxyTag, kDnsRemote};
}

nlohmann::json name_list_server(bool selected) {
  if (selected) return {{"server", kDnsFake}, {"rewrite_ttl", kFakeAnswerTtl}};
  return {{"server", kDnsLocal}};
}

WorkingLists working_lists(const RoutePlan& plan) {
  WorkingLists lists{plan.domains, plan.domain_suffixes, plan.ip_cidrs};
  if (plan.all_ru) {
    for (const auto host : DOMESTIC_HOSTS) lists.domains.emplace_back(host);
    for (const auto host : DOMESTIC_HOSTS) lists.suffixes.push_back("." + std::string(host));
    for (const auto tld : DOMESTIC_TLDS) lists.suffixes.emplace_back(tld);
  }
  return lists;
}

}  // namespace kuvocore::generator
