/*
 * Bounds a language index before it subscripts the tray table.
 */
#include "src/i18n/tray_texts.h"

namespace kuvo::i18n {

const TrayTexts& tray_texts(LanguageIndex index) {
  return tray_rows()[index < kLanguageCount ? index : kEnglish];
}

}  // namespace kuvo::i18n
