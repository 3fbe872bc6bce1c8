#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/apps/app_list.h"
#include "core/src/apps/installed_scan.h"
#include "core/src/apps/tests/scratch_files.h"
#include "core/src/rpc/methods.h"
#include "core/src/tests/fixtures.h"
#include "tests/lib/temp_dir.h"

namespace kuvocore::apps {
namespace {

namespace fs = std::filesystem;
using scratch::write_file;
using testing::CapturedStderr;

// The extra text lands after the standard keys inside the same group, so it can add keys; it has
// to bring its own line ends.
std::string entry(std::string_view name, std::string_view exec, std::string_view extra = "") {
  return fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\n{}", name, exec, extra);
}

// A user folder, a system folder and a PATH folder with the programs the entries name.
struct Folders {
  // Declared first because the paths below are initialised from it in declaration order.
  kuvo_test::TempDir root{"kuvo-scan"};
  fs::path user = root / "user/applications";
  fs::path system = root / "system/applications";
  fs::path bin = root / "bin";

  Folders() {
    // Empty files without execute bits are enough, since the program lookup asks only whether a
    // file exists.
    for (const char* program : {"env", "prog", "other", "Case"}) write_file(bin / program, "");
    // Needed before the tests place links and a FIFO here.
    fs::create_directories(user);
  }
  // The user folder comes first, which is what gives its files precedence over the system's.
  std::vector<AppEntry> read() const { return read_desktop_entries({user, system}, {bin}); }
  std::string path(std::string_view program) const { return (bin / program).string(); }
};

std::vector<std::string> names(const std::vector<AppEntry>& apps) {
  std::vector<std::string> out;
  for (const auto& app : apps) out.push_back(app.name);
  return out;
}

TEST(InstalledScan, TheUsersFileHidesTheSystemsOne) {
  Folders f;
  // A file that is itself not offered still claims its name, which is how a user can hide a system
  // entry.
  write_file(f.user / "hidden.desktop", entry("Hidden", "prog", "Hidden=true\n"));
  write_file(f.system / "hidden.desktop", entry("Shown", "prog"));
  // A dangling link: it is listed but can't be read, and it must claim the name all the same.
  fs::create_symlink(f.root / "nowhere", f.user / "unreadable.desktop");
  write_file(f.system / "unreadable.desktop", entry("Shown too", "prog"));
  write_file(f.system / "kept.desktop", entry("Kept", "prog"));
  // Files without end: skipped without a stall, still hiding the system's.
  fs::create_symlink("/dev/zero", f.user / "zero.desktop");
  write_file(f.system / "zero.desktop", entry("Zero", "prog"));
  ASSERT_EQ(::mkfifo((f.user / "fifo.desktop").c_str(), 0600), 0);
  auto scanned = testing::detached_async([&] { return f.read(); });
  // Checked before get(), which would wait forever if the reader were stuck on the FIFO or the
  // endless device.
  ASSERT_EQ(scanned.wait_for(testing::kTestLimit), std::future_status::ready);
  EXPECT_EQ(names(scanned.get()), (std::vector<std::string>{"Kept"}));
}

TEST(InstalledScan, EntryRules) {
  Folders f;
  const struct {
    const char* file;
    std::string text;
    std::optional<std::string> exe;  // nothing: dropped
  } cases[] = {
      {"nodisplay.desktop", entry("A", "prog", "NoDisplay=TRUE\n"), std::nullopt},
      {"type.desktop", "[Desktop Entry]\nType=application\nName=B\nExec=prog\n", std::nullopt},
      {"settings.desktop", entry("C", "prog", "Categories=Settings;\n"), std::nullopt},
      {"settingsx.desktop", entry("D", "prog", "Categories=SettingsX;\n"), f.path("prog")},
      {"tryexec.desktop", entry("E", "prog", "TryExec=missing-tool\n"), std::nullopt},
      {"tryexec-ok.desktop", entry("F", "prog", "TryExec=other\n"), f.path("prog")},
      {"helper.desktop", entry("Uninstall G", "prog"), std::nullopt},
      {"env.desktop", entry("H", "env X=1 prog"), f.path("env")},
      {"quoted.desktop", entry("I", "\"" + (f.bin / "My App").string() + "\" %U"), std::nullopt},
      {"codes.desktop", entry("J", "%U other %f"), f.path("other")},
      {"absolute.desktop", entry("K", f.path("other")), f.path("other")},
      {"missing.desktop", entry("L", "no-such-program"), std::nullopt},
      {"short.d", entry("M", "prog"), std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, so the result can only come from the current one.
    fs::remove_all(f.system);
    write_file(f.system / c.file, c.text);
    const auto apps = f.read();
    if (!c.exe) {
      EXPECT_TRUE(apps.empty()) << c.file;
    } else {
      ASSERT_EQ(apps.size(), 1u) << c.file;
      EXPECT_EQ(apps[0].exe_path, *c.exe) << c.file;
    }
  }
  write_file(f.bin / "My App", "");  // the whole quoted path exists, its first half does not
  fs::remove_all(f.system);
  write_file(f.system / "quoted.desktop", entry("I", "\"" + (f.bin / "My App").string() + "\""));
  // Exec is cut at the space, so the program looked for is the "My" in the bin folder, which does
  // not exist; creating "My App" changes nothing.
  EXPECT_TRUE(f.read().empty());
}

// Paths are compared without regard to case, so /OPT/b/B falls to the earlier /opt/B/b, while
// equal names with different paths both stay. Sorting ignores case as well, putting Alpha and
// alpha before beta. The client goes because it lies in the folder of the running test program,
// which drop_own_apps treats as its own.
TEST(AppList, DedupeSortAndOwnPrograms) {
  const std::string own_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  const std::vector<AppEntry> apps = {
      {"beta", "/opt/B/b", ""}, {"Alpha", "/opt/a", ""},  {"beta", "/opt/b2", ""},
      {"Copy", "/OPT/b/B", ""}, {"alpha", "/opt/a2", ""}, {"Client", own_dir + "/kuvo-connect", ""},
  };
  const auto sorted = drop_own_apps(dedupe_and_sort_apps(apps));
  std::vector<std::string> paths;
  for (const auto& app : sorted) paths.push_back(app.exe_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/opt/a", "/opt/a2", "/opt/B/b", "/opt/b2"}));
}

TEST(InstalledScan, CachesAndTheScanLine) {
  Folders f;
  write_file(f.root / "icons/hicolor/48x48/apps/prog-icon.png", "png bytes");
  write_file(f.system / "prog.desktop", entry("Prog", "prog", "Icon=prog-icon\n"));
  write_file(f.system / "other.desktop", entry("other", "other", "Icon=prog-icon\n"));
  const ScanSources sources{.application_dirs = {f.user, f.system},
                            .path_dirs = {f.bin},
                            .icons = {.bases = {f.root / "icons"}, .pixmaps = f.root / "pixmaps"},
                            .running = [&] {
                              return std::vector<AppEntry>{{"Case", f.path("Case"), ""}};
                            }};
  auto core = testing::make_core();

  // A running program seen before any installed scan is cached without its icon.
  write_file(f.system / "case.desktop", entry("Case", "Case", "Icon=prog-icon\n"));
  read_desktop_entries(sources.application_dirs, sources.path_dirs);  // names the icon
  // Empty roots let the lookup find nothing, and that empty result is remembered for this program.
  const auto running = fill_icons(*core, {{"Case", f.path("Case"), ""}}, IconRoots{});
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].icon, "");

  // Capturing starts just before the scan and ends right after it, so exactly one line is
  // expected.
  CapturedStderr log;
  const auto first = scan_installed_apps(*core, sources);
  log.restore();
  // Case arrives twice, from its desktop file and from the running programs, and is merged into
  // one, giving the count of 3 in the log line.
  ASSERT_EQ(names(first), (std::vector<std::string>{"Case", "other", "Prog"}));
  EXPECT_EQ(first[0].icon, "");  // from the icon cache
  EXPECT_TRUE(first[1].icon.starts_with("data:image/png;base64,"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("[apps] скан: 3 приложений за ")) << log.lines()[0];
  EXPECT_TRUE(log.lines()[0].ends_with(" мс"));

  // With the desktop files gone, a real rescan could not return the same names.
  fs::remove_all(f.system);
  EXPECT_EQ(names(scan_installed_apps(*core, sources)), names(first));  // from the cache

  // Drops the cached list and the remembered empty icon together. The rescan finds only the
  // running Case, and its icon now resolves because the Icon name noted by the earlier reads is
  // still known, although its desktop file is gone.
  method_release_apps_cache({}, core);
  const auto rescanned = scan_installed_apps(*core, sources);
  EXPECT_EQ(names(rescanned), (std::vector<std::string>{"Case"}));
  EXPECT_TRUE(rescanned[0].icon.starts_with("data:image/png;base64,"));
}

}  // namespace
}  // namespace kuvocore::apps
