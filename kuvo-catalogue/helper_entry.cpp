#include "kuvo-catalogue/helper_entry.h"

#include <algorithm>
#include <array>
#include <string>

#include "kuvo-common/unicode_case.h"

namespace kuvo_catalogue {

namespace {

// Lower-case keywords, matched as substrings; the Russian and Chinese ones cover the
// localised names that desktop entries and installers carry.
constexpr std::array<std::string_view, 23> kHelperKeywords = {
    "uninstall", "uninst",        "удален",       "удали",      "readme",    "help",     "manual", "website",
    "web site",  "documentation", "license",      "repair",     "telemetry", "телеметр", "журнал", "diagnost",
    "диагност",  "средств",       "troubleshoot", "activation", "активаци",  "webview",  "报告",
};

}  // namespace

bool is_helper_entry_name(std::string_view name) {
  const std::string lower = kuvo_common::to_lower_unicode(name);
  return std::any_of(kHelperKeywords.begin(), kHelperKeywords.end(),
                     [&](std::string_view keyword) { return lower.find(keyword) != std::string::npos; });
}

}  // namespace kuvo_catalogue
