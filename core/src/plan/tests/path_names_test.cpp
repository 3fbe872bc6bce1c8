/*
 * Runs both path functions over one table of inputs, covering roots, trailing and mixed separators
 * and paths with none, then checks that the results point into the input.
 */
#include "core/src/plan/path_names.h"

#include <gtest/gtest.h>

namespace kuvocore::plan {
namespace {

TEST(PathNames, SplitAtTheLastSeparatorOfEitherKind) {
  const struct {
    const char* path;
    const char* parent;
    const char* file;
  } cases[] = {
      {"/usr/bin/app", "/usr/bin", "app"},
      {"/usr/bin/", "/usr/bin", ""},
      {"/app", "/", "app"},
      {"app", ".", "app"},
      {"", ".", ""},
      {"/", "/", ""},
      {"C:\\Program Files\\App\\app.exe", "C:\\Program Files\\App", "app.exe"},
      {"\\app", "\\", "app"},
      {"C:\\dir\\", "C:\\dir", ""},
      {"/opt/mixed\\dir/app", "/opt/mixed\\dir", "app"},
      {"/opt/mixed/dir\\app", "/opt/mixed/dir", "app"},
      {"//app", "/", "app"},  // the text before the last separator
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_dir_of(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name_of(c.path), c.file) << c.path;
  }
}

TEST(PathNames, ResultsAreSlicesOfTheInput) {
  const std::string_view path = "/usr/bin/app";
  // Equal text would not prove a slice, so the pointers are compared.
  EXPECT_EQ(parent_dir_of(path).data(), path.data());
  // "/usr/bin/" is 9 characters, so the file name starts at offset 9.
  EXPECT_EQ(file_name_of(path).data(), path.data() + 9);
}

}  // namespace
}  // namespace kuvocore::plan
