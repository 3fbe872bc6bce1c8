/*
 * Runs the DNS hand-over, its revert and the cache flush against recording shell stubs, then
 * compares the exact command lines and log messages. The fixture puts a stub directory first on
 * PATH; each test adds the programs that should exist, and the exit status of each stub steers the
 * code under test into its next fallback. Calls are read back from the stubs' log file, which
 * grows over a test, so a test with several rounds deletes it in between.
 */
#include "kuvo-tun/system/resolver.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kuvo-common/log_capture.h"
#include "kuvo-tun/system/dnscache.h"
#include "kuvo-tun/system/helper.h"
#include "kuvo-tun/system/tests/stub_dir.h"
#include "tests/lib/netns.h"

namespace kuvo_tun {
namespace {

using kuvo_common::IpAddr;
using kuvo_common::LogCapture;
using kuvo_common::LogLevel;
using testing::StubDir;
using Calls = std::vector<std::string>;

// The stubs stand on PATH; a host whose system directories hold the real programs
// would answer instead of them. A PATH folder counts only when root keeps it.
class SystemDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kuvo_test::running_as_root())
      GTEST_SKIP() << "needs root: PATH folders count only when root owns them";
    // One hit is enough to skip: the cases that leave a tool out rely on the lookup finding
    // nothing at all.
    for (std::string_view dir : kHelperDirs) {
      for (const char* name : {"resolvectl", "resolvconf"}) {
        if (std::filesystem::exists(std::filesystem::path(dir) / name)) GTEST_SKIP() << "host has " << name;
      }
    }
    // getenv returns a pointer into the environment, which the setenv below may invalidate, so the
    // value is copied first.
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    ::setenv("PATH", (stubs_.path().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // gtest builds a new fixture for each test, so each one starts with no stubs and no recorded
  // calls.
  StubDir stubs_;
  std::string old_path_;
};

constexpr auto kDns = IpAddr::v4(172, 25, 213, 2);
// Compared as a whole message, so the address in it has to stay equal to kDns.
constexpr std::string_view kHandedOver = "имена системы уведены в туннель (172.25.213.2)";
constexpr std::string_view kNeither =
    "ни resolvectl, ни resolvconf не отработали — имена пойдут мимо туннеля, и провайдер будет и видеть "
    "их, и подменять";

// Each case chooses which tools exist and how they exit. resolvectl needs both `dns` and `domain`
// to succeed; otherwise resolvconf is tried with -x and then without it.
TEST_F(SystemDnsTest, HandOverWaysAndFallbacks) {
  struct Case {
    const char* name;
    std::optional<std::string> resolvectl;  // stub tail, or no program
    std::optional<std::string> resolvconf;
    // In the order the stubs ran, since each appends its line to the same log.
    Calls calls;
    LogLevel level;
    std::string_view message;
  };
  // The spaces around $* let -x match only as a whole word, also at the end. "-a wg9 -m 0 -x"
  // exits 1; "-a wg9" matches nothing and the script ends with 0.
  const std::string refuse_x = "case \" $* \" in *\" -x \"*) exit 1;; esac";
  // In "both fail" the `dns` call already exits 1, so `domain` is not asked and three calls
  // remain. In "domain fails" both resolvectl calls are recorded before resolvconf.
  const Case cases[] = {
      {"resolvectl does it",
       "exit 0",
       "exit 0",
       {"resolvectl dns wg9 172.25.213.2", "resolvectl domain wg9 ~."},
       LogLevel::Info,
       kHandedOver},
      {"no resolvectl, resolvconf takes -x",
       std::nullopt,
       "exit 0",
       {"resolvconf -a wg9 -m 0 -x <nameserver 172.25.213.2"},
       LogLevel::Info,
       kHandedOver},
      {"no resolvectl, resolvconf refuses -x",
       std::nullopt,
       refuse_x,
       {"resolvconf -a wg9 -m 0 -x <nameserver 172.25.213.2", "resolvconf -a wg9 <nameserver 172.25.213.2"},
       LogLevel::Info,
       kHandedOver},
      {"domain fails: resolvconf on top of the dns setting",
       "[ \"$1\" = domain ] && exit 1; exit 0",
       "exit 0",
       {"resolvectl dns wg9 172.25.213.2", "resolvectl domain wg9 ~.",
        "resolvconf -a wg9 -m 0 -x <nameserver 172.25.213.2"},
       LogLevel::Info,
       kHandedOver},
      {"both fail",
       "exit 1",
       "exit 1",
       {"resolvectl dns wg9 172.25.213.2", "resolvconf -a wg9 -m 0 -x <nameserver 172.25.213.2",
        "resolvconf -a wg9 <nameserver 172.25.213.2"},
       LogLevel::Warn,
       kNeither},
      {"neither tool", std::nullopt, std::nullopt, {}, LogLevel::Warn, kNeither},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the calls and stubs of the case before must go. Removing a
    // file that is not there is no error.
    std::filesystem::remove(stubs_.log_path());
    std::filesystem::remove(stubs_.path() / "resolvectl");
    std::filesystem::remove(stubs_.path() / "resolvconf");
    if (c.resolvectl) stubs_.add("resolvectl", *c.resolvectl);
    if (c.resolvconf) stubs_.add("resolvconf", *c.resolvconf);

    // A new capture per case, so the count below covers one hand-over.
    LogCapture log;
    hand_over_system_dns("wg9", kDns);
    EXPECT_EQ(stubs_.calls(), c.calls);
    const auto lines = log.lines();
    // Fatal, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].target, "kuvo_tun::resolver");
    EXPECT_EQ(lines[0].message, c.message);
  }
}

// The helpers run with the engine's network rights: a resolvconf that another user
// could have put on PATH is never run, and the hand-over fails as without one.
TEST_F(SystemDnsTest, PlantedResolvconfInAFolderRootDoesNotKeepNeverRuns) {
  // A failing resolvectl pushes the hand-over on to look for resolvconf, the lookup this test is
  // about.
  stubs_.add("resolvectl", "exit 1");
  StubDir open_to_all, someone_elses;
  open_to_all.add("resolvconf");
  // This folder still belongs to root; its mode alone, writable by everyone, must rule it out.
  std::filesystem::permissions(open_to_all.path(), std::filesystem::perms::all);
  someone_elses.add("resolvconf");
  constexpr uid_t kNobody = 65534;
  // Here the owner must rule the folder out. Folder and program both change hands.
  ASSERT_EQ(::chown(someone_elses.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((someone_elses.path() / "resolvconf").c_str(), kNobody, kNobody), 0);
  ::setenv("PATH",
           (open_to_all.path().string() + ":" + someone_elses.path().string() + ":" + stubs_.path().string() +
            ":/usr/bin:/bin")
               .c_str(),
           1);

  EXPECT_EQ(find_resolvconf(), std::nullopt);
  LogCapture log;
  hand_over_system_dns("wg9", kDns);
  revert_system_dns("wg9");
  EXPECT_EQ(open_to_all.calls(), Calls{});
  EXPECT_EQ(someone_elses.calls(), Calls{});
  // The failed `dns` stops resolvectl before `domain`. The revert then asks resolvectl alone, as
  // no resolvconf was accepted.
  EXPECT_EQ(stubs_.calls(), (Calls{"resolvectl dns wg9 172.25.213.2", "resolvectl revert wg9"}));
  // The single message comes from the hand-over; the revert stays silent although its resolvectl
  // exits 1.
  EXPECT_EQ(log.messages(), (Calls{std::string(kNeither)}));
}

// The hand-over must give up on resolvectl before the sleep ends: waited out, it would exit 0 and
// a `domain` call would show up in the list.
TEST_F(SystemDnsTest, HungResolvectlIsKilledAndTheFallbackRuns) {
  // exec puts sleep in the shell's own process, so killing that process leaves no sleep behind.
  // The call is recorded before this tail runs.
  stubs_.add("resolvectl", "exec sleep 60");
  stubs_.add("resolvconf");
  LogCapture log;
  hand_over_system_dns("wg9", kDns);
  EXPECT_EQ(stubs_.calls(),
            (Calls{"resolvectl dns wg9 172.25.213.2", "resolvconf -a wg9 -m 0 -x <nameserver 172.25.213.2"}));
  EXPECT_EQ(log.messages(), (Calls{std::string(kHandedOver)}));
}

// A failing resolvectl must not keep resolvconf from being asked, because either may hold the
// setting.
TEST_F(SystemDnsTest, RevertAsksBothToolsAndLogsNothing) {
  stubs_.add("resolvectl", "exit 1");
  stubs_.add("resolvconf", "exit 1");
  LogCapture log;
  revert_system_dns("wg9");
  EXPECT_EQ(stubs_.calls(), (Calls{"resolvectl revert wg9", "resolvconf -d wg9"}));
  EXPECT_TRUE(log.lines().empty());

  // The second round checks the revert without resolvconf, so the earlier calls are cleared along
  // with the stub.
  std::filesystem::remove(stubs_.log_path());
  std::filesystem::remove(stubs_.path() / "resolvconf");
  EXPECT_EQ(find_resolvconf(), std::nullopt);
  revert_system_dns("kuvotun");
  EXPECT_EQ(stubs_.calls(), (Calls{"resolvectl revert kuvotun"}));
}

TEST_F(SystemDnsTest, FlushLogsEachOutcome) {
  stubs_.add("resolvectl");
  stubs_.add("pkill", "exit 1");
  LogCapture log;
  flush_dns_cache("resolvectl", {"flush-caches"});
  // Given by path, the program is named in full in the message, while the stub records only its
  // base name.
  flush_dns_cache(stubs_.path().string() + "/pkill", {"-HUP", "-x", "dnsmasq"});
  // Nothing can be started here, so this flush leaves a message but no recorded call.
  flush_dns_cache("kuvo-no-such-flusher", {});
  const std::string pkill = stubs_.path().string() + "/pkill";
  EXPECT_EQ(stubs_.calls(), (Calls{"resolvectl flush-caches", "pkill -HUP -x dnsmasq"}));
  EXPECT_EQ(log.messages(),
            (Calls{"кэш имён сброшен (resolvectl)", pkill + " вернул exit status: 1 — кэш имён не сброшен",
                   "kuvo-no-such-flusher не запустился (No such file or directory (os error 2)) — "
                   "кэш имён не сброшен"}));
  // Failures stay at debug level too, the same as the successful flush.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.level, LogLevel::Debug);
    EXPECT_EQ(line.target, "kuvo_tun::dnscache");
  }
}

}  // namespace
}  // namespace kuvo_tun
