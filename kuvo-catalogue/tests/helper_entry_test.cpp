/*
 * Checks is_helper_entry_name against a table of names in English, Russian and Chinese, with
 * ordinary application names and the empty name as the negative cases.
 */
#include "kuvo-catalogue/helper_entry.h"

#include <gtest/gtest.h>

namespace kuvo_catalogue {
namespace {

TEST(HelperEntry, RecognisesAuxiliaryNames) {
  const struct {
    const char* name;
    bool helper;
  } cases[] = {
      {"Uninstall Firefox", true},
      {"UNINSTALL", true},
      {"Help and Support", true},
      {"GIMP hElP", true},
      {"Удалить программу", true},  // begins with the Russian verb for deleting, in capitals
      {"Средство диагностики", true},
      {"ЖУРНАЛ событий", true},
      {"Visit Web Site", true},
      {"Game Activation Tool", true},
      {"Microsoft Edge WebView2", true},
      {"错误报告", true},
      {"Firefox", false},
      {"Telegram Desktop", false},
      {"Блокнот", false},
      {"", false},
  };
  // The match is a substring found after lower-casing: "Microsoft Edge WebView2" becomes
  // "microsoft edge webview2", which holds "webview".
  for (const auto& c : cases) EXPECT_EQ(is_helper_entry_name(c.name), c.helper) << c.name;
}

}  // namespace
}  // namespace kuvo_catalogue
