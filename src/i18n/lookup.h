// The translation lookup: a key's text in an interface language, falling back to
// English. Texts are views of constant data; nothing here allocates but
// lines_for_key's row list.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "src/i18n/languages.h"
#include "src/i18n/tables.h"

namespace kuvo::i18n {

// The text of `key` in the short set for a language code; absent for any other code.
std::optional<std::string_view> short_set_text(const Catalogue& catalogue, std::string_view code,
                                               std::string_view key);
// The line-broken text of `key` for "ru", "en" or "zh"; absent for any other code.
std::optional<std::string_view> lines_set_text(const Catalogue& catalogue, std::string_view code,
                                               std::string_view key);
// The main-set text of `key` in one of the 19 languages after ru, en and zh; absent
// for any other code (those three are served by translate itself).
std::optional<std::string_view> other_language_text(const Catalogue& catalogue, std::string_view code,
                                                    std::string_view key);

// The text of `key` in the language; the empty text when no set holds the key.
std::string_view translate(const Catalogue& catalogue, LanguageIndex index, std::string_view key);

// translate split at every "\n" into rows (the lines set's breaks where it has the
// key); always at least one row.
std::vector<std::string_view> lines_for_key(const Catalogue& catalogue, LanguageIndex index,
                                            std::string_view key);

// The same over the client's built-in tables.
std::string_view translate(LanguageIndex index, std::string_view key);
std::vector<std::string_view> lines_for_key(LanguageIndex index, std::string_view key);

}  // namespace kuvo::i18n
