/*
 * Derives the client's paths from environment variables, with fallbacks below the home folder. The
 * log paths build on each other: cache folder, logs folder, log file, then its predecessor, so a
 * changed variable carries through at the next call.
 */
#include "src/core/paths/client_paths.h"

#include <cstdlib>
#include <optional>
#include <system_error>

namespace kuvo_client {

namespace {

// Unset and empty stay distinct here: no value against an empty path. An empty APPDATA therefore
// makes config_dir() the relative path "Kuvo Connect".
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> env_path_not_empty(const char* name) {
  auto value = env_path(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::filesystem::path home_path(const std::filesystem::path& relative) {
  auto home = env_path_not_empty("USERPROFILE");
  if (!home) home = env_path_not_empty("HOME");
  return home.value_or(".") / relative;
}

std::filesystem::path config_dir() { return env_path("APPDATA").value_or(home_path(".config")) / kAppFolder; }

std::filesystem::path cache_dir() {
  return env_path("LOCALAPPDATA").value_or(home_path(".cache")) / kAppFolder;
}

std::filesystem::path logs_dir() { return cache_dir() / "logs"; }

std::filesystem::path log_path() { return env_path("KUVO_LOG").value_or(logs_dir() / "kuvo.log"); }

std::filesystem::path previous_log_path() { return with_extension(log_path(), "1.log"); }

std::filesystem::path exe_dir() {
  std::error_code error;
  // The error_code overload reports failure without throwing, which lets the "." fallback take
  // over.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !self.has_parent_path()) return ".";
  return self.parent_path();
}

std::filesystem::path with_extension(std::filesystem::path path, std::string_view extension) {
  // Only the last extension is replaced and a missing dot is added: "a.b.log" with "1.log" becomes
  // "a.b.1.log".
  path.replace_extension(std::filesystem::path(extension));
  return path;
}

}  // namespace kuvo_client
