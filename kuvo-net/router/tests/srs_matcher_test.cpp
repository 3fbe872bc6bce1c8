/*
 * Checks that rule_needs_process finds a package-name condition nested inside logical rules and
 * reports false for a rule that sets only ports.
 */
#include "kuvo-net/router/srs_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kuvo_net {
namespace {

TEST(SrsRules, NeedsProcessOnlyForPackageNames) {
  SrsDefaultRule with_package;
  with_package.package_names = std::vector<std::string>{"org.example"};
  SrsDefaultRule plain;
  plain.ports = std::vector<std::uint16_t>{80};
  EXPECT_TRUE(rule_needs_process(RuleSetRule{with_package}));
  EXPECT_FALSE(rule_needs_process(RuleSetRule{plain}));
  // The port-only rule comes first and the package rule sits two levels down, so looking at just
  // the first sub-rule or one level would fail.
  SrsLogicalRule inner;
  inner.rules.push_back(RuleSetRule{plain});
  inner.rules.push_back(RuleSetRule{with_package});
  SrsLogicalRule outer;
  outer.rules.push_back(RuleSetRule{std::move(inner)});
  EXPECT_TRUE(rule_needs_process(RuleSetRule{std::move(outer)}));
}

}  // namespace
}  // namespace kuvo_net
