/*
 * Checks the rights parsing, the UI scale and the runtime folder, mostly with fixed inputs in
 * tables. Two tests reach outside: one writes a temporary file and runs setcap on it, the other
 * changes XDG_RUNTIME_DIR and TMPDIR and leaves both unset for whatever follows in the same
 * process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "src/app/rights_check.h"
#include "src/app/single_instance.h"
#include "src/app/ui_scale.h"

namespace kuvo_client {
namespace {

TEST(RightsCheck, RootOrNetAdminInEffectPasses) {
  struct Case {
    std::optional<std::string> uid;
    std::optional<std::string> cap_eff;
    bool passes;
  };
  // The third case has real uid 0 but effective uid 1000, so it fails. In 0000003fffffefff the
  // digit e leaves bit 12 clear, so nearly every capability is present except the one needed; F000
  // sets it and shows that upper-case digits are read.
  const std::vector<Case> cases = {
      {"0\t0\t0\t0", "0000000000000000", true},
      {"1000\t+0\t0\t0", std::nullopt, true},
      {"0\t1000\t0\t0", "0000000000000000", false},
      {"1000\t1000\t1000\t1000", "0000000000001000", true},
      {"1000\t1000\t1000\t1000", "+000000000000F000", true},
      {"1000\t1000\t1000\t1000", "0000003fffffefff", false},
      {"1000\t1000\t1000\t1000", "10000000000001000", false},  // wider than 64 bits
      {"1000\tx", "zz", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid.value_or("-") + " / " + c.cap_eff.value_or("-"));
    EXPECT_EQ(status_allows_tunnel(c.uid, c.cap_eff), c.passes);
  }
}

TEST(RightsCheck, StatusFieldIsTheFirstLineWithTheKey) {
  // Uid appears twice to show that the first line wins, and the CapEff value has blanks on both
  // sides to show the trimming.
  const std::string status = "Name:\tx\nUid:\t1000\t1001\t1000\t1000\nCapEff:\t 0000000000001000 \nUid:\t0\n";
  EXPECT_EQ(status_field(status, "Uid:"), "1000\t1001\t1000\t1000");
  EXPECT_EQ(status_field(status, "CapEff:"), "0000000000001000");
  EXPECT_EQ(status_field(status, "CapPrm:"), std::nullopt);
}

TEST(RightsCheck, HintNamesTheServiceShellQuoted) {
  EXPECT_TRUE(rights_warning("/opt/it's/kuvocore")
                  .ends_with("sudo setcap cap_net_admin,cap_net_raw+eip '/opt/it'\\''s/kuvocore'"));
  EXPECT_TRUE(rights_warning("/x").starts_with("нет CAP_NET_ADMIN и не root — туннель не поднимется."));
}

TEST(RightsCheck, FileCapabilityOfTheService) {
  // The process id in the name keeps test runs at the same time from sharing a file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kuvo-cap-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  EXPECT_FALSE(file_has_net_admin(file));
  const std::string command = "setcap cap_net_admin,cap_net_raw+ep '" + file.string() + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  if (status != 0) {
    // Removed before the skip, because GTEST_SKIP returns from the test at once.
    std::filesystem::remove(file);
    GTEST_SKIP() << "setcap failed here (no file capabilities on this file system, or no setcap)";
  }
  EXPECT_TRUE(file_has_net_admin(file));
  // Replaces the set with cap_net_raw alone: the attribute still exists, but without the bit, so
  // its mere presence must not pass.
  std::system(("setcap cap_net_raw+ep '" + file.string() + "'").c_str());
  EXPECT_FALSE(file_has_net_admin(file));
  std::filesystem::remove(file);
}

TEST(UiScale, ScreenFitBoundsAndText) {
  struct Case {
    std::optional<QSize> screen;
    const char* text;
  };
  // The unclamped values here follow the height: 600 gives 0.61417323, and 1080, 1.8 times as
  // much, gives 1.1055119. 640x480 would come to about 0.49 and is raised to 0.6, the huge screen
  // is held at 3, and no screen gives 1.
  const std::vector<Case> cases = {
      {QSize(1920, 1080), "1.1055119"}, {QSize(3840, 2160), "2.2110238"}, {QSize(800, 600), "0.61417323"},
      {QSize(640, 480), "0.6"},         {QSize(20000, 20000), "3"},       {std::nullopt, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scale_text(initial_ui_scale(c.screen)), c.text);
  }
}

TEST(UiScale, OnlyANumberAboveZeroIsTaken) {
  EXPECT_EQ(read_scale_setting("2"), 2.0f);
  EXPECT_EQ(read_scale_setting("1.25"), 1.25f);
  // "2x" starts with a valid number, and "inf" is a spelling that the standard float parsers
  // accept, so both need a check beyond parsing.
  for (const char* bad : {"0", "-1", "abc", "", "2x", "inf"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(read_scale_setting(bad), std::nullopt);
  }
  EXPECT_EQ(read_scale_setting(nullptr), std::nullopt);
}

TEST(SingleInstance, RuntimeFolderFromTheEnvironment) {
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  ::setenv("TMPDIR", "/t", 1);
  // A variable that is set but empty still wins, so TMPDIR is not consulted yet.
  EXPECT_EQ(runtime_dir(), "");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(show_marker_path(), "/t/kuvo-connect.show");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(lock_path(), "/tmp/kuvo-connect.lock");
}

}  // namespace
}  // namespace kuvo_client
