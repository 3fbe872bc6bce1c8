/*
 * Composes the folder's path from the environment anew on each call; nothing here creates the
 * folder or checks that it exists.
 */
#include "core/src/user_data_dir.h"

#include <cstdlib>
#include <string_view>

namespace kuvocore {

namespace {
constexpr std::string_view kFolder = "Kuvo Connect";

// An empty variable counts as unset, so APPDATA="" falls through to HOME.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}
}  // namespace

std::filesystem::path user_data_dir() {
  if (const char* appdata = non_empty_env("APPDATA")) return std::filesystem::path(appdata) / kFolder;
  const char* home = non_empty_env("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".config" / kFolder;
}

}  // namespace kuvocore
