/*
 * Exercises three layers on real files in temporary folders: the bounded reading of regular files,
 * the encoding and lookup of icons, and the search folders with their program lookup. Expected
 * data URLs come from an independent encoder or from encoding the file that should win, so a
 * comparison of URLs shows which file was picked. Inputs that could block a reader are run on the
 * side with a time limit.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/src/apps/bounded_file.h"
#include "core/src/apps/icons.h"
#include "core/src/apps/search_dirs.h"
#include "core/src/apps/tests/scratch_files.h"
#include "core/src/tests/fixtures.h"
#include "tests/lib/temp_dir.h"

namespace kuvocore::apps {
namespace {

namespace fs = std::filesystem;
using scratch::write_file;

// Python serves as a second implementation, so a mistake in the encoder under test can't hide in
// the expected value. The newline that print adds is stripped. If the pipe can't be opened the
// result is empty, and the comparison then fails.
std::string python_base64(const fs::path& path) {
  const std::string command = fmt::format(
      "/usr/bin/python3 -c 'import base64,sys; "
      "print(base64.b64encode(open(sys.argv[1],\"rb\").read()).decode())' {}",
      path.string());
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Icons, DataUrlTypesAndBytes) {
  kuvo_test::TempDir dir("kuvo-icons");
  std::string bytes;
  // Steps of 7 modulo 256 reach each byte value, zero and those above 127 included, so text
  // handling or sign mistakes would show. The length of 1000 is 3 * 333 + 1, which leaves one byte
  // for the padded last group.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
  write_file(dir / "a.svg", bytes);
  write_file(dir / "b.SVG", bytes);
  write_file(dir / "c.png", bytes.substr(0, 1));  // padding at the end
  EXPECT_EQ(icon_data_url(dir / "a.svg"), "data:image/svg+xml;base64," + python_base64(dir / "a.svg"));
  // The suffix test is case-sensitive: .SVG is not taken for SVG and gets the PNG type.
  EXPECT_EQ(icon_data_url(dir / "b.SVG"), "data:image/png;base64," + python_base64(dir / "b.SVG"));
  EXPECT_EQ(icon_data_url(dir / "c.png"), "data:image/png;base64," + python_base64(dir / "c.png"));
}

TEST(Icons, FilesThatAreNoIconsDoNotStall) {
  kuvo_test::TempDir dir("kuvo-icons");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  write_file(dir / "big.png", std::string(2 * 1024 * 1024, 'x'));
  // Exactly at the limit, so this file must still be accepted, unlike the 2 MiB one.
  write_file(dir / "limit.png", std::string(kMaxIconBytes, 'x'));
  write_file(dir / "empty.png", "");
  // Runs apart from the test's own thread, so a read that never ends becomes a failed wait and not
  // a hung test run.
  auto looked = testing::detached_async([&] {
    return std::vector{icon_data_url("/dev/zero"),         icon_data_url(dir / "fifo.png"),
                       icon_data_url(dir / "big.png"),     icon_data_url(dir / "empty.png"),
                       icon_data_url(dir / "missing.png"), icon_data_url(dir.path())};
  });
  // Must stop the test on a timeout, since get() below would wait without limit.
  ASSERT_EQ(looked.wait_for(testing::kTestLimit), std::future_status::ready);
  for (const auto& url : looked.get()) EXPECT_FALSE(url.has_value());
  EXPECT_TRUE(icon_data_url(dir / "limit.png").has_value());
}

// The file has ten bytes. A limit of 10 still reports it as whole, while 9 returns the first nine
// bytes and whole as false. A cut file is therefore a successful read, and callers have to look at
// the flag.
TEST(BoundedFile, PrefixUpToTheLimit) {
  kuvo_test::TempDir dir("kuvo-bounded");
  write_file(dir / "ten", "0123456789");
  const struct {
    std::size_t limit;
    std::string bytes;
    bool whole;
  } cases[] = {{10, "0123456789", true}, {20, "0123456789", true}, {9, "012345678", false}, {0, "", false}};
  for (const auto& c : cases) {
    const auto read = read_regular_file(dir / "ten", c.limit);
    ASSERT_TRUE(read) << c.limit;
    EXPECT_EQ(read->bytes, c.bytes) << c.limit;
    EXPECT_EQ(read->whole, c.whole) << c.limit;
  }
  EXPECT_FALSE(read_regular_file(dir.path(), 10));
  // A device is refused even though reading /dev/null would end at once: the kind of file decides,
  // not its content.
  EXPECT_FALSE(read_regular_file("/dev/null", 10));
}

TEST(Icons, LookupOrder) {
  kuvo_test::TempDir dir("kuvo-icons");
  const fs::path user = dir / "user";
  const fs::path system = dir / "system";
  const IconRoots roots{.bases = {user, system}, .pixmaps = dir / "pixmaps"};
  // The fallback "none" differs from the empty string find_icon returns for no match, so a missing
  // expected file can't make a comparison pass.
  auto url_of = [](const fs::path& file) { return icon_data_url(file).value_or("none"); };

  // 128x128 before 48x48, and 48x48 before 256x256, in the first base that has one.
  write_file(system / "hicolor/128x128/apps/a.png", "128");
  write_file(user / "hicolor/48x48/apps/a.png", "48 user");
  write_file(user / "hicolor/256x256/apps/a.png", "256 user");
  // The user base wins with 48x48 although the system base has the preferred 128x128, so base
  // order outranks size order.
  EXPECT_EQ(find_icon("a", roots), url_of(user / "hicolor/48x48/apps/a.png"));
  write_file(user / "hicolor/128x128/apps/a.svg", "128 svg");
  // Within one base the size outranks the file type: the 128x128 SVG beats the 48x48 PNG.
  EXPECT_EQ(find_icon("a", roots), url_of(user / "hicolor/128x128/apps/a.svg"));

  write_file(system / "hicolor/scalable/apps/s.svg", "<svg/>");
  EXPECT_EQ(find_icon("s", roots), url_of(system / "hicolor/scalable/apps/s.svg"));

  write_file(dir / "pixmaps/p.svg", "<svg/>");
  EXPECT_EQ(find_icon("p", roots), url_of(dir / "pixmaps/p.svg"));
  write_file(dir / "pixmaps/p.png", "png");
  // Among the pixmaps, PNG goes before SVG once both exist.
  EXPECT_EQ(find_icon("p", roots), url_of(dir / "pixmaps/p.png"));

  // An Icon value with an extension is found only as a path.
  EXPECT_EQ(find_icon("p.png", roots), "");
  EXPECT_EQ(find_icon((dir / "pixmaps/p.png").string(), roots), url_of(dir / "pixmaps/p.png"));
  EXPECT_EQ(find_icon("", roots), "");
}

// The arguments follow the order of the struct's fields; nullopt stands for an unset variable,
// which differs from an empty string.
AppsEnvironment env(std::optional<std::string> data_home, std::optional<std::string> data_dirs,
                    std::optional<std::string> home, std::optional<std::string> path) {
  AppsEnvironment made;
  made.xdg_data_home = std::move(data_home);
  made.xdg_data_dirs = std::move(data_dirs);
  made.home = std::move(home);
  made.path = std::move(path);
  return made;
}

TEST(SearchDirs, FromTheEnvironment) {
  using Paths = std::vector<fs::path>;
  const auto none = std::nullopt;
  const Paths defaults = {"/usr/local/share", "/usr/share"};
  EXPECT_EQ(xdg_data_dirs_of({}), defaults);
  EXPECT_EQ(xdg_data_dirs_of(env(none, "", none, none)), defaults);
  // The byte 0xff never occurs in UTF-8, so the whole list is given up for the defaults, not just
  // the bad piece.
  EXPECT_EQ(xdg_data_dirs_of(env(none, "/a\xff", none, none)), defaults);
  EXPECT_EQ(xdg_data_dirs_of(env(none, ":/a::/b:", none, none)), (Paths{"/a", "/b"}));
  EXPECT_EQ(path_dirs_of(env(none, none, none, "/x::/y")), (Paths{"/x", "/y"}));
  EXPECT_EQ(path_dirs_of({}), Paths{});
  EXPECT_EQ(icon_dirs_of(env(none, "/d", "/h", none)),
            (Paths{"/h/.local/share/icons", "/h/.icons", "/d/icons", "/usr/share/pixmaps"}));
  // With XDG_DATA_HOME set, HOME adds no folder of its own.
  EXPECT_EQ(application_dirs_of(env("/x", "/d", "/h", none)), (Paths{"/x/applications", "/d/applications"}));
  EXPECT_EQ(application_dirs_of(env("", "/d", "/h", none)),
            (Paths{"/h/.local/share/applications", "/d/applications"}));
  EXPECT_EQ(application_dirs_of(env(none, "/d", none, none)), (Paths{"/d/applications"}));
}

TEST(SearchDirs, FindInPathIgnoresExecuteBits) {
  kuvo_test::TempDir dir("kuvo-path");
  write_file(dir / "b/tool", "not executable");
  fs::create_directories(dir / "a/tool");  // a folder of that name is passed over
  const std::vector<fs::path> dirs = {dir / "a", dir / "b"};
  EXPECT_EQ(find_in_path("tool", dirs), dir / "b/tool");
  EXPECT_EQ(find_in_path("none", dirs), std::nullopt);
  EXPECT_TRUE(program_exists("tool", dirs));
  EXPECT_TRUE(program_exists((dir / "b/tool").string(), {}));
  // The absolute path is judged alone, so the usable b/tool in the listed folders does not help.
  EXPECT_FALSE(program_exists((dir / "a/tool").string(), dirs));
  EXPECT_FALSE(program_exists("tool", {}));
}

}  // namespace
}  // namespace kuvocore::apps
