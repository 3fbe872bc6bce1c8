/*
 * Builds plans with build_route_plan from sites, applications or a mode and compares the resulting
 * lists. Site cases go through plan_of_sites, and most through site_lists_of, which keeps only the
 * site fields and checks that no program entry appeared. The catalogue and application tests look
 * at the RoutePlan itself. Order matters in every list comparison, since entries keep the order in
 * which they were first added.
 */
#include "core/src/connect/route_plan_builder.h"

#include <gtest/gtest.h>

#include "kuvo-catalogue/catalogue.h"

namespace kuvocore::connect {
namespace {

using Texts = std::vector<std::string>;

// The context stays blank: without applications there is no path to ask is_own_binary about.
RoutePlan plan_of_sites(const Texts& sites) {
  ConnectParams params;
  params.sites = sites;
  return build_route_plan(params, {});
}

// The site lists of a plan, in the order the plan holds them.
struct SiteLists {
  // The tables fill these fields by position, and the first four share a type, so reordering them
  // would still compile while swapping the expected lists.
  Texts domains;
  Texts domain_suffixes;
  Texts ip_cidrs;
  Texts countries;
  bool all_ru = false;

  friend bool operator==(const SiteLists&, const SiteLists&) = default;
};

// Rule sets and the mode are dropped here, so a case that depends on them must compare the whole
// plan.
SiteLists site_lists_of(const Texts& sites) {
  const RoutePlan plan = plan_of_sites(sites);
  EXPECT_TRUE(plan.process_paths.empty() && plan.process_names.empty() && plan.app_dirs.empty());
  return {plan.domains, plan.domain_suffixes, plan.ip_cidrs, plan.countries, plan.all_ru};
}

TEST(RoutePlanSites, AddressesRangesAndDomains) {
  const struct {
    Texts sites;
    SiteLists lists;
  } cases[] = {
      {{"10.0.0.0/8", " 10.0.0.1 ", "::1", "2001:db8::/32", "10.0.0.0/32", "::/128", "::ffff:1.2.3.4",
        "::ffff:1.2.3.0/120", "10.0.0.0/8"},
       {{},
        {},
        {"10.0.0.0/8", "10.0.0.1/32", "::1/128", "2001:db8::/32", "10.0.0.0/32", "::/128",
         "::ffff:1.2.3.4/128", "::ffff:1.2.3.0/120"},
        {}}},
      // Not a range: a name, as any other text.
      {{"10.0.0.0/x"}, {{"10.0.0.0/x"}, {".10.0.0.0/x"}, {}, {}}},
      {{"10.0.0.0/"}, {{"10.0.0.0/"}, {".10.0.0.0/"}, {}, {}}},
      {{"10.0.0.0/33"}, {{"10.0.0.0/33"}, {".10.0.0.0/33"}, {}, {}}},
      {{"::1/129"}, {{"::1/129"}, {".::1/129"}, {}, {}}},
      {{"10.0.0.0/+8"}, {{"10.0.0.0/+8"}, {".10.0.0.0/+8"}, {}, {}}},
      {{"10.0.0.0/99999999999999999999"},
       {{"10.0.0.0/99999999999999999999"}, {".10.0.0.0/99999999999999999999"}, {}, {}}},
      {{".Example.COM.", "example.com", " EXAMPLE.com "}, {{"example.com"}, {".example.com"}, {}, {}}},
      {{"", "  ", "..."}, {}},
      // Beyond ASCII: Punycode only for a name with a dot.
      {{"пример.РФ", "Bücher.DE"},
       {{"xn--e1afmkfd.xn--p1ai", "xn--bcher-kva.de"},
        {".xn--e1afmkfd.xn--p1ai", ".xn--bcher-kva.de"},
        {},
        {}}},
      {{"ПРИМЕР"}, {{"пример"}, {".пример"}, {}, {}}},
      {{"country:by", "country:BY", "country:zz", "country:", "Country:kz", "country:by"},
       {{"country:kz"}, {".by", ".xn--90ais", ".country:kz"}, {}, {"by"}}},
      {{"a.ru", "preset:all_ru", "b.ru", "preset:all_ru"},
       {{"a.ru", "b.ru"}, {".a.ru", ".b.ru"}, {}, {}, true}},
      {{"PRESET:all_ru"}, {{"preset:all_ru"}, {".preset:all_ru"}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sites.empty() ? "" : c.sites.front());
    EXPECT_EQ(site_lists_of(c.sites), c.lists);
  }
}

TEST(RoutePlanSites, CatalogueServiceByAliasInAnyCase) {
  const kuvo_catalogue::Service* telegram = kuvo_catalogue::find_service("telegram");
  // The pointer is dereferenced below, so a catalogue without this service must end the test here.
  ASSERT_NE(telegram, nullptr);
  RoutePlan expected;
  for (const std::string& domain : telegram->domains) {
    // The expected plan is drawn from the catalogue itself, so a change to the service's lists
    // does not break the test.
    expected.domains.push_back(domain);
    expected.domain_suffixes.push_back("." + domain);
  }
  expected.ip_cidrs = telegram->ip_cidrs;
  expected.service_rule_sets = telegram->rule_sets;
  // Three spellings of one service must give its entries once, and comparing whole plans shows
  // that nothing else was set.
  EXPECT_EQ(plan_of_sites({" TG ", "Телеграм", "telegram"}), expected);
  // A dotted text is a domain even when a service has that name.
  EXPECT_EQ(site_lists_of({"telegram."}), (SiteLists{{"telegram"}, {".telegram"}, {}, {}}));
}

// The entry B repeats A in another case and E is empty, so neither adds anything. The bare "tool"
// is kept both as a path and as a name, while "/" is kept as a path but has no file name to add.
TEST(RoutePlanApps, OwnBinariesSkippedAndCaseDuplicatesMerged) {
  ConnectParams params;
  params.mode = "selected";
  params.apps = {{"", "/opt/Kuvo/kuvocore"},
                 {"A", "/opt/App/app"},
                 {"B", "/OPT/app/APP"},
                 {"C", "/usr/bin/curl"},
                 {"D", "tool"},
                 {"E", ""},
                 {"F", "/home/u/run.sh"},
                 {"G", "/"}};
  const PlanContext context{[](std::string_view path) { return path == "/opt/Kuvo/kuvocore"; }, "/home/u"};
  const RoutePlan plan = build_route_plan(params, context);
  EXPECT_TRUE(plan.selected);
  EXPECT_EQ(plan.process_names, (Texts{"app", "curl", "tool", "run.sh"}));
  EXPECT_EQ(plan.process_paths, (Texts{"/opt/App/app", "/usr/bin/curl", "tool", "/home/u/run.sh", "/"}));
  // Only /opt/App belongs to one application: /usr/bin is shared and /home/u is the home given in
  // the context.
  EXPECT_EQ(plan.app_dirs, (Texts{"/opt/App"}));
}

TEST(RoutePlanMode, OnlyExactSelected) {
  // The first element names std::pair so that the list's element type can be deduced; the braced
  // ones after it then convert to it.
  for (const auto& [mode, selected] : {std::pair{"selected", true},
                                       {"Selected", false},
                                       {"everywhere", false},
                                       {"", false},
                                       {" selected", false}}) {
    ConnectParams params;
    params.mode = mode;
    EXPECT_EQ(build_route_plan(params, {}).selected, selected) << mode;
  }
}

}  // namespace
}  // namespace kuvocore::connect
