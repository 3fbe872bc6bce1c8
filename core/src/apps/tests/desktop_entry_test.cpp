/*
 * Feeds literal desktop file texts to the parser and checks the fields it fills, the verdict of
 * is_offered on them, and the program that exec_command takes from an Exec line. No files are
 * touched, so whether a program exists plays no part here.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/src/apps/desktop_entry.h"

namespace kuvocore::apps {
namespace {

TEST(DesktopEntry, TheMainGroupsKeys) {
  const DesktopEntry entry = parse_desktop_entry(
      "# comment\n[Desktop Entry]\n  Name = Editor  \nName[ru]=Редактор\nExec=edit %U\nIcon=editor\n"
      "TryExec=edit\nType=Application\nCategories=Utility;Settings ;\nHidden=TRUE\nNoDisplay=false\n"
      "[Desktop Action New]\nName=Other\nExec=other\n");
  // Spaces around the key and value are trimmed, and neither the localized Name[ru] nor the later
  // action group's Name replaces this one.
  EXPECT_EQ(entry.name, "Editor");
  EXPECT_EQ(entry.exec, "edit %U");
  EXPECT_EQ(entry.icon, "editor");
  EXPECT_EQ(entry.try_exec, "edit");
  EXPECT_TRUE(entry.application);
  // "Settings ;" still counts, so category parts are trimmed too.
  EXPECT_TRUE(entry.settings);
  EXPECT_TRUE(entry.hidden);
  EXPECT_FALSE(entry.no_display);

  // A group before the main one that named nothing yet only pauses it.
  const DesktopEntry late = parse_desktop_entry("[Other]\nName=No\n[Desktop Entry]\nName=Yes\n");
  EXPECT_EQ(late.name, "Yes");
}

TEST(DesktopEntry, WhichEntriesAreOffered) {
  const std::string base = "[Desktop Entry]\nName=Editor\nExec=edit\n";
  const struct {
    const char* what;
    std::string extra;
    bool offered;
  } cases[] = {
      {"an application", "Type=Application\n", true},
      {"lower-case type", "Type=application\n", false},
      {"no type", "", false},
      {"NoDisplay in capitals", "Type=Application\nNoDisplay=TRUE\n", false},
      {"hidden", "Type=Application\nHidden=true\n", false},
      {"Settings part", "Type=Application\nCategories=GTK;settings;\n", false},
      {"SettingsX part", "Type=Application\nCategories=SettingsX;\n", true},
      {"a helper name", "Type=Application\nName=Uninstall Editor\n", false},
      {"empty exec", "Type=Application\nExec=\n", false},
  };
  // Each extra text is appended to a base that already has Name and Exec, so the helper name and
  // empty Exec cases also show that a repeated key replaces the earlier value.
  for (const auto& c : cases) EXPECT_EQ(is_offered(parse_desktop_entry(base + c.extra)), c.offered) << c.what;
}

// The command is the first usable word after splitting at spaces. Quotes do not hold words
// together, so "/opt/My App/run" is cut to /opt/My; field codes such as %U and an empty pair of
// quotes are passed over, and env is returned as the program itself.
TEST(DesktopEntry, ExecCommand) {
  const struct {
    const char* exec;
    std::optional<std::string> command;
  } cases[] = {
      {"env X=1 prog", "env"},
      {"%U %f prog --new", "prog"},
      {R"("/opt/My App/run" %F)", "/opt/My"},
      {R"("/usr/bin/prog")", "/usr/bin/prog"},
      {R"("" prog)", "prog"},
      {"%u", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_command(c.exec), c.command) << c.exec;
}

}  // namespace
}  // namespace kuvocore::apps
