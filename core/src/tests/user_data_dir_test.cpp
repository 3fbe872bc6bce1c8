/*
 * Checks which folder user_data_dir() picks for combinations of APPDATA and HOME, changing the
 * environment of the test process itself for each row.
 */
#include "core/src/user_data_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace kuvocore {
namespace {

// An absent value removes the variable, while an empty string sets it to nothing; the table needs
// both, as both must count as not given.
void put_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(UserDataDir, AppDataFirstThenHomeThenTheWorkingFolder) {
  const struct {
    std::optional<std::string> appdata;
    std::optional<std::string> home;
    std::string path;
  } cases[] = {
      {"/data", "/home/u", "/data/Kuvo Connect"},
      {"/data", std::nullopt, "/data/Kuvo Connect"},
      {"", "/home/u", "/home/u/.config/Kuvo Connect"},
      {std::nullopt, "/home/u", "/home/u/.config/Kuvo Connect"},
      {std::nullopt, "", "./.config/Kuvo Connect"},
      {"", std::nullopt, "./.config/Kuvo Connect"},
      {std::nullopt, std::nullopt, "./.config/Kuvo Connect"},
  };
  const char* old_home = std::getenv("HOME");
  // Copied, since the pointer from getenv may go stale once the variable is changed.
  const std::optional<std::string> saved_home =
      old_home ? std::optional<std::string>(old_home) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    put_env("APPDATA", c.appdata);
    put_env("HOME", c.home);
    EXPECT_EQ(user_data_dir().string(), c.path);
  }
  ::unsetenv("APPDATA");
  // Later tests in this process need the HOME they started with.
  put_env("HOME", saved_home);
}

}  // namespace
}  // namespace kuvocore
