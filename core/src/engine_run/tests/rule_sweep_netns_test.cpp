// The policy-rule sweep against the kernel, in a namespace the test makes: the rules
// are set up with the system's tools, the sweep runs inside, and what is left is read
// back.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/src/engine_run/rule_sweep.h"
#include "tests/lib/netns.h"
#include "tests/lib/temp_dir.h"

namespace kuvocore {
namespace {

using kuvo_test::Netns;

// The error text is evaluated only when the expectation fails, which is the only time the result
// holds an error. The null pointer returned then stops the caller at its own assertion.
std::unique_ptr<Netns> make_namespace() {
  auto ns = Netns::create("rsweep");
  EXPECT_TRUE(ns.has_value()) << ns.error();
  return ns ? std::move(*ns) : nullptr;
}

// ASSERT_EQ needs a function returning void and leaves only this helper: after a failed command
// the test is marked failed but goes on.
void ip(const Netns& ns, std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  ASSERT_EQ(ns.run(args), 0) << args[1] << " " << args[2] << " " << args[3];
}

std::string rules(const Netns& ns, const char* family) {
  return ns.output({"ip", family, "rule", "show"}).value_or("(failed)");
}

// An empty RuleSweepNet scripts nothing, so the sweep talks to the kernel of the namespace entered
// for this call.
RuleSweepCounts sweep_inside(const Netns& ns) {
  kuvo_test::EnterNetns inside(ns);
  EXPECT_TRUE(inside.ok());
  return sweep_rules({});
}

// Both conditions must hold: a priority from 9000 to 9015 and table 2022. The rules at 8999 and
// 9016 miss the band by one, and 9003 lies inside it but belongs to table 100. What goes is 9000,
// 9015 and the IPv6 rule 9007, three in all.
TEST(RuleSweepNetns, RemovesTheTunnelsBandRulesOnly) {
  if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
  const auto ns = make_namespace();
  ASSERT_TRUE(ns);
  for (const char* priority : {"8999", "9000", "9015", "9016"})
    ip(*ns, {"rule", "add", "priority", priority, "table", "2022"});
  ip(*ns, {"rule", "add", "priority", "9003", "table", "100"});
  ip(*ns, {"-6", "rule", "add", "priority", "9007", "table", "2022"});

  EXPECT_EQ(sweep_inside(*ns), (RuleSweepCounts{.removed = 3, .failed = 0}));
  const std::string v4 = rules(*ns, "-4");
  for (const char* kept : {"8999:", "9003:", "9016:"}) EXPECT_NE(v4.find(kept), std::string::npos) << v4;
  for (const char* gone : {"9000:", "9015:"}) EXPECT_EQ(v4.find(gone), std::string::npos) << v4;
  EXPECT_EQ(rules(*ns, "-6").find("9007:"), std::string::npos);
}

TEST(RuleSweepNetns, ManyRulesAcrossDatagramsAreAllRemoved) {
  if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
  const auto ns = make_namespace();
  ASSERT_TRUE(ns);
  const kuvo_test::TempDir dir;
  const auto batch = dir / "rules";
  {
    // The inner scope closes the stream, so the whole batch is on disk before ip reads it.
    std::ofstream out(batch);
    for (int i = 0; i < 600; ++i)
      out << "rule add from 10." << i / 250 << "." << i % 250 << ".1 priority " << 9000 + i % 16
          << " table 2022\n";
  }
  ip(*ns, {"-batch", batch.string()});
  EXPECT_EQ(sweep_inside(*ns), (RuleSweepCounts{.removed = 600, .failed = 0}));
  EXPECT_EQ(rules(*ns, "-4").find("2022"), std::string::npos);
}

// Either sign alone marks the tunnel as live. The first case has the interface but no route in
// table 2022, the second the route but no interface, and each gets a fresh namespace so that
// neither sign leaks into the other.
TEST(RuleSweepNetns, LiveTunnelLeavesEveryRule) {
  if (!kuvo_test::running_as_root()) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    std::vector<std::string> live;  // what makes the tunnel live
  };
  const Case cases[] = {
      {"interface", {"tuntap", "add", "kuvotun", "mode", "tun"}},
      {"route in the table", {"route", "add", "unreachable", "10.99.0.0/16", "table", "2022"}},
  };
  for (const auto& c : cases) {
    const auto ns = make_namespace();
    ASSERT_TRUE(ns);
    ip(*ns, c.live);
    ip(*ns, {"rule", "add", "priority", "9001", "table", "2022"});
    EXPECT_EQ(sweep_inside(*ns), RuleSweepCounts{}) << c.name;
    EXPECT_NE(rules(*ns, "-4").find("9001:"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace kuvocore
