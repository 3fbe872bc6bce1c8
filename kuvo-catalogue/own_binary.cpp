/*
 * Decides whether a path names one of the listed programs in a given folder, purely by comparing
 * text. Both sides are lower-cased and given '/' separators; then the part before the last '/'
 * must equal the folder and the rest must be a listed name. is_own_binary takes the folder from
 * Linux's /proc/self/exe link.
 */
#include "kuvo-catalogue/own_binary.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <system_error>

#include "kuvo-common/unicode_case.h"

namespace kuvo_catalogue {

namespace {

constexpr std::array<std::string_view, 3> kOwnPrograms = {"kuvo-connect", "kuvocore", "kuvoengine"};
constexpr std::string_view kExeSuffix = ".exe";

std::string normalised(std::string_view path) {
  std::string out = kuvo_common::to_lower_unicode(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

bool is_own_binary_in(std::string_view own_dir, std::string_view path) {
  std::string dir = normalised(own_dir);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  const std::string given = normalised(path);
  const auto slash = given.rfind('/');
  // With "/" as the folder dir is empty by now, and "/kuvoengine" splits into an empty folder and
  // the name, so the two agree.
  if (slash == std::string::npos || std::string_view(given).substr(0, slash) != dir) return false;
  std::string_view name = std::string_view(given).substr(slash + 1);
  if (name.size() > 3 && name.ends_with(kExeSuffix)) name.remove_suffix(kExeSuffix.size());
  return std::find(kOwnPrograms.begin(), kOwnPrograms.end(), name) != kOwnPrograms.end();
}

bool is_own_binary(std::string_view path) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return false;
  return is_own_binary_in(exe.parent_path().string(), path);
}

}  // namespace kuvo_catalogue
