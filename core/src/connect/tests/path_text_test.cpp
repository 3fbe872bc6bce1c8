/*
 * Checks the path helpers behind the plan's program lists, all of which work on text without
 * looking at the disk. normalize_path_text is tested alone, then is_app_specific_dir with shared
 * folders and a home, and last add_exe_to_matcher, whose result depends on the order of its calls.
 */
#include "core/src/connect/path_text.h"

#include <gtest/gtest.h>

namespace kuvocore::connect {
namespace {

// A ".." removes the name before it, stops at the root and is kept at the front of a relative
// path: in "../a/../../b" the second ".." cancels a and the third stays, giving "../../b".
TEST(NormalizePathText, ResolvesTextOnly) {
  const struct {
    std::string_view path;
    std::string_view normal;
  } cases[] = {
      {"/..", "/"},      {"a/../..", ".."}, {"/usr//bin/./", "/usr/bin"}, {"", "."},
      {"/", "/"},        {".", "."},        {"../a/../../b", "../../b"},  {"/a/b/../../../c", "/c"},
      {"a/./b/", "a/b"}, {"a/..", "."},     {"//opt///app", "/opt/app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalize_path_text(c.path), c.normal);
  }
}

// Both sides are normalized before comparing, so "/usr/bin/x/.." counts as /usr/bin and
// "/home//u/" as /home/u. Without a home, /home/u is a folder like any other.
TEST(IsAppSpecificDir, SharedFoldersAndHome) {
  const struct {
    std::string_view dir;
    std::optional<std::string_view> home;
    bool specific;
  } cases[] = {
      {"/usr/bin/", std::nullopt, false},        {"/snap/bin", std::nullopt, false},
      {"/usr/local/games", std::nullopt, false}, {"/", std::nullopt, false},
      {"/usr/../", std::nullopt, false},         {"/home/u/", "/home/u", false},
      {"/home/u", "/home//u/", false},           {"/home/u/bin", "/home/u", true},
      {"/home/u", std::nullopt, true},           {"/opt/app/bin", "/home/u", true},
      {"/usr/bin/x/..", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(is_app_specific_dir(c.dir, c.home), c.specific);
  }
}

// The second call differs only in case and adds nothing. Programs in /usr/bin or directly in the
// home bring no folder, and "/opt/dir/" has no file name, so it gives a path and a folder but no
// name.
TEST(AddExeToMatcher, AddsPathNameAndOwnFolderOnce) {
  RoutePlan plan;
  add_exe_to_matcher(plan, "/opt/App/app", std::nullopt);
  add_exe_to_matcher(plan, "/OPT/app/APP", std::nullopt);
  add_exe_to_matcher(plan, "/usr/bin/firefox", std::nullopt);
  add_exe_to_matcher(plan, "relative/tool", std::nullopt);
  add_exe_to_matcher(plan, "/home/u/tool", "/home/u/");
  add_exe_to_matcher(plan, "/opt/dir/", std::nullopt);
  EXPECT_EQ(plan.process_paths,
            (std::vector<std::string>{"/opt/App/app", "/usr/bin/firefox", "/home/u/tool", "/opt/dir/"}));
  EXPECT_EQ(plan.process_names, (std::vector<std::string>{"app", "firefox", "tool"}));
  EXPECT_EQ(plan.app_dirs, (std::vector<std::string>{"/opt/App", "/opt/dir"}));
}

}  // namespace
}  // namespace kuvocore::connect
