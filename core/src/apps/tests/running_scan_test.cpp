/*
 * Runs scan_running_apps against a crafted process folder in a temporary directory, so the outcome
 * depends on the exe links and maps texts written here and not on the machine's processes. The
 * main test gives nearly every process the same graphical maps text and varies one trait at a
 * time, then compares the whole result. The other test passes a root that does not exist and
 * expects an empty list.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/src/apps/running_scan.h"
#include "tests/lib/temp_dir.h"

namespace kuvocore::apps {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlainMaps =
    "55d0c0000000-55d0c0001000 r--p 00000000 08:01 1 /usr/bin/tool\n"
    "7f0000000000-7f0000001000 r-xp 00000000 08:01 2 /usr/lib/x86_64-linux-gnu/libc.so.6\n";

// A look-alike of /proc: one folder per process with its exe link and maps.
struct FakeProc {
  kuvo_test::TempDir root{"kuvo-proc"};

  void process(const std::string& pid, const std::string& exe, std::string_view maps) {
    fs::create_directories(root / pid);
    // The link's target need not exist, because create_symlink stores the text as given;
    // "/opt/old/app (deleted)" is set up the same way.
    fs::create_symlink(exe, root / pid / "exe");
    std::ofstream(root / pid / "maps") << maps;
  }
};

TEST(RunningScan, OnlyGraphicalProgramsOfTheirOwn) {
  FakeProc proc;
  const std::string gtk = std::string(kPlainMaps) + "7f00 r-xp 0 08:01 3 /tmp/x/libgtk-3.so.0\n";
  proc.process("100", "/opt/Editor/editor", gtk);
  proc.process("101", "/opt/term/term", kPlainMaps);
  proc.process("102", "/opt/app/lib/tool", gtk);
  proc.process("103", "/usr/lib/firefox/firefox", gtk);
  proc.process("104", "/opt/old/app (deleted)", gtk);
  proc.process("105", "/usr/bin/PipeWire", gtk);
  proc.process("106", "/opt/x/uninstall-tool", gtk);
  proc.process("107", "/opt/own/own", gtk);  // the caller itself
  proc.process("108", "/opt/qt/viewer", "7f00 r-xp 0 08:01 3 /usr/lib/libQt6Gui.so.6\n");
  // The GTK line follows two bytes that are not valid UTF-8, and the expected list leaves this
  // process out.
  proc.process("109", "/opt/bad/bytes", "\xff\xfe\n" + gtk);
  proc.process("self", "/opt/self/self", gtk);
  fs::create_directories(proc.root / "111");  // no exe link

  auto found = scan_running_apps(proc.root.path(), 107);
  // Directory iteration has no fixed order, so the entries are sorted before the exact comparison.
  std::ranges::sort(found, {}, &AppEntry::exe_path);
  std::vector<std::string> listed;
  for (const auto& app : found) {
    listed.push_back(app.name + " " + app.exe_path);
    EXPECT_EQ(app.icon, "");
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"editor /opt/Editor/editor", "viewer /opt/qt/viewer"}));
}

TEST(RunningScan, AnUnreadableRootListsNothing) {
  EXPECT_TRUE(scan_running_apps("/nonexistent-proc", 0).empty());
}

}  // namespace
}  // namespace kuvocore::apps
