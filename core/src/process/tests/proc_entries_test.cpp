// Process ids and executables over a /proc look-alike.
#include "core/src/process/proc_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/lib/temp_dir.h"

namespace kuvocore {
namespace {

namespace fs = std::filesystem;

// The two large values sit on either side of the 32-bit limit: 4294967295 is the greatest id that
// fits, and 4294967296 must be refused instead of wrapping to 0.
TEST(ProcEntries, ProcessIdsAreUnsignedDecimal) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"1", 1},
      {"+42", 42},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"self", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(process_id(c.name), c.pid) << c.name;
}

TEST(ProcEntries, ExecutablesSkipOwnUnreadableAndNonProcessEntries) {
  kuvo_test::TempDir proc;
  // The link targets need not exist, since only the link's text is read; an empty `exe` makes a
  // folder without a link.
  const auto add = [&](const std::string& name, const std::string& exe) {
    fs::create_directories(proc / name);
    if (!exe.empty()) fs::create_symlink(exe, proc / name / "exe");
  };
  add("10", "/opt/App/bin/App");
  add("+11", "/usr/bin/other");
  add("12", "");  // a kernel thread: no executable link
  add("13", "/own/service");
  add("self", "/opt/App/bin/App");
  // The byte 0xff never occurs in valid UTF-8, so the text must come back with U+FFFD, the bytes
  // EF BF BD, in its place.
  add("14", "/bad/\xff-name");
  auto found = process_executables(proc.path(), 13);
  // Directory order is unspecified, so the entries are sorted by pid before they are indexed: 10,
  // 11 and 14 remain.
  std::ranges::sort(found, {}, &ProcessExecutable::pid);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].pid, 10u);
  EXPECT_EQ(found[0].exe, "/opt/App/bin/App");
  EXPECT_EQ(found[1].pid, 11u);
  EXPECT_EQ(found[2].exe, "/bad/\xef\xbf\xbd-name");
  EXPECT_TRUE(process_executables(proc / "missing", 0).empty());
}

}  // namespace
}  // namespace kuvocore
