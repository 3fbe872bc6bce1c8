// The tray icon's menu and tooltip texts in one language.
#pragma once

#include "src/i18n/languages.h"
#include "src/i18n/tables.h"

namespace kuvo::i18n {

// The language's row; the English row for an index past the table.
const TrayTexts& tray_texts(LanguageIndex index);

}  // namespace kuvo::i18n
