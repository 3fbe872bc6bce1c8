/*
 * Gives callers references to and fixed-size views of the generated tables, copying nothing.
 */
#include "src/i18n/tables.h"

#include "i18n_tables.h"

namespace kuvo::i18n {

// Other code indexes these tables by LanguageIndex, so a table with a row too many or too few must
// stop the build.
static_assert(std::size(generated::languages) == kLanguageCount);
static_assert(std::size(generated::tray) == kLanguageCount);
static_assert(std::size(generated::support_hours) == kLanguageCount);

const Catalogue& builtin_catalogue() { return generated::catalogue; }

std::span<const LanguageRow, kLanguageCount> language_rows() { return generated::languages; }

std::span<const TrayTexts, kLanguageCount> tray_rows() { return generated::tray; }

std::span<const SupportHoursTexts, kLanguageCount> support_hours_rows() { return generated::support_hours; }

}  // namespace kuvo::i18n
