/*
 * Turns application names and folders into exact names and regular expressions; user text passes
 * through escape_regex, so its characters match literally.
 */
#include "core/src/generator/process_rules.h"

#include <algorithm>

#include "kuvo-common/unicode_case.h"

namespace kuvocore::generator {

namespace {
constexpr std::string_view kRegexSpecials = "\\.+*?()|[]{}^$";
constexpr std::string_view kDirSeparators = "/\\";
}  // namespace

std::string escape_regex(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (kRegexSpecials.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> process_name_list(const std::vector<std::string>& names) {
  std::vector<std::string> list;
  const auto add = [&list](std::string text) {
    // A linear search keeps the order: "Foo", "foo" gives just those two, since the lower-case
    // forms are already there.
    if (text.empty() || std::ranges::find(list, text) != list.end()) return;
    list.push_back(std::move(text));
  };
  for (const auto& name : names) {
    add(name);
    add(kuvo_common::to_lower_unicode(name));
  }
  return list;
}

std::vector<std::string> process_path_patterns(const std::vector<std::string>& app_dirs,
                                               const std::vector<std::string>& names) {
  std::vector<std::string> patterns;
  for (const auto& dir : app_dirs) {
    std::string_view folder = dir;
    while (!folder.empty() && kDirSeparators.find(folder.back()) != std::string_view::npos) {
      folder.remove_suffix(1);
    }
    // "/opt/My.App//" becomes "(?i)^/opt/My\.App/.*". The closing "/" keeps "/opt/My.Apple" out;
    // the folder "/" is stripped to nothing and gets its separator back here.
    patterns.push_back("(?i)^" + escape_regex(std::string(folder) + "/") + ".*");
  }
  for (const auto& name : names) {
    // "a.b" matches as a whole path or after a "/", but not inside "xa.b".
    patterns.push_back("(?i)(?:^|" + escape_regex("/") + ")" + escape_regex(name) + "$");
  }
  return patterns;
}

}  // namespace kuvocore::generator
