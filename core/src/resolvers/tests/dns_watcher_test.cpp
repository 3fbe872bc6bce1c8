/*
 * Drives the system-DNS watcher with scripted callbacks in place of real sleeps, lookups and
 * restarts, then checks how often each was called and what was logged. The last test covers
 * resolver_listed, the check that decides whether a pinned resolver is still in use.
 */
#include "core/src/resolvers/dns_watcher.h"

#include <gtest/gtest.h>

#include "core/src/tests/fixtures.h"

namespace kuvocore {
namespace {

TEST(WatchSystemDns, SilentWhileListedThenOneRestart) {
  int ticks = 0, asked = 0, restarts = 0;
  std::vector<std::chrono::seconds> slept;
  testing::CapturedStderr log;
  watch_system_dns("10.77.0.1", {.sleep =
                                     [&](std::chrono::seconds wait) {
                                       slept.push_back(wait);
                                       return ++ticks > 10;  // a safety stop: the watcher must end first
                                     },
                                 .still_present =
                                     [&](const std::string& pinned) {
                                       EXPECT_EQ(pinned, "10.77.0.1");
                                       // Gives true, true, then false, so the third check finds
                                       // the resolver gone.
                                       return ++asked < 3;
                                     },
                                 .need_restart = [&] { ++restarts; }});
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(restarts, 1);
  // Three sleeps for three checks: the watcher waits before each check, the first included.
  EXPECT_EQ(slept, std::vector<std::chrono::seconds>(3, std::chrono::seconds(30)));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "[vpn] системный DNS сменился (10.77.0.1 больше не числится) — переподнимаю туннель"});
}

TEST(WatchSystemDns, AStopEndsItSilently) {
  int restarts = 0, asked = 0;
  testing::CapturedStderr log;
  // The comma expression counts the call and reports the resolver gone, so a watcher that ignored
  // the stop would show up in the counts.
  watch_system_dns("10.77.0.1", {.sleep = [](std::chrono::seconds) { return true; },
                                 .still_present = [&](const std::string&) { return ++asked, false; },
                                 .need_restart = [&] { ++restarts; }});
  EXPECT_EQ(asked + restarts, 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(ResolverListed, AmongTheCandidatesOfTheSystemsResolvers) {
  int lookups = 0;
  const auto system = [&] {
    ++lookups;
    return std::vector<ResolverAddress>{Ipv4(0x7f000035), Ipv4(0x0a4d0001)};
  };
  EXPECT_TRUE(resolver_listed("10.77.0.1", system));
  EXPECT_FALSE(resolver_listed("10.77.0.9", system));
  EXPECT_FALSE(resolver_listed("127.0.0.53", system));  // listed, but never a candidate
  EXPECT_EQ(lookups, 3);
  // A pinned text that is not an IPv4 address counts as listed without a lookup, so the count
  // stays at 3.
  EXPECT_TRUE(resolver_listed("", system));
  EXPECT_TRUE(resolver_listed("dns.example", system));
  EXPECT_EQ(lookups, 3);
  EXPECT_FALSE(resolver_listed("10.77.0.1", [] { return std::vector<ResolverAddress>{}; }));
}

}  // namespace
}  // namespace kuvocore
