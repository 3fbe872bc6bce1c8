#include "src/i18n/lookup.h"

namespace kuvo::i18n {
namespace {

// The row of a code among the first `count` rows of the language table.
std::optional<std::size_t> row_of(std::string_view code, std::size_t count) {
  const auto rows = language_rows();
  for (std::size_t i = 0; i < count; ++i) {
    if (rows[i].code == code) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> short_set_text(const Catalogue& catalogue, std::string_view code,
                                               std::string_view key) {
  const auto row = row_of(code, kLanguageCount);
  return row ? catalogue.short_set[*row].find(key) : std::nullopt;
}

std::optional<std::string_view> lines_set_text(const Catalogue& catalogue, std::string_view code,
                                               std::string_view key) {
  const auto row = row_of(code, kLinesLanguageCount);
  return row ? catalogue.lines[*row].find(key) : std::nullopt;
}

std::optional<std::string_view> other_language_text(const Catalogue& catalogue, std::string_view code,
                                                    std::string_view key) {
  const auto row = row_of(code, kLanguageCount);
  if (!row || *row <= kChinese) {
    return std::nullopt;
  }
  return catalogue.main[*row].find(key);
}

std::string_view translate(const Catalogue& catalogue, LanguageIndex index, std::string_view key) {
  // Past the table the code is "ru": the short set answers in Russian, while the
  // main set has no "ru" table among the other languages and answers in English.
  const std::string_view code = language_code(index);
  if (auto text = short_set_text(catalogue, code, key)) {
    return *text;
  }
  if (auto text = short_set_text(catalogue, "en", key)) {
    return *text;
  }
  std::optional<std::string_view> own;
  if (index == kRussian || index == kChinese) {
    own = catalogue.main[index].find(key);
  } else if (index != kEnglish) {
    own = other_language_text(catalogue, code, key);
  }
  // An empty entry is a translation: only an absent one falls back to English.
  return own.value_or(catalogue.main[kEnglish].find(key).value_or(std::string_view{}));
}

std::vector<std::string_view> lines_for_key(const Catalogue& catalogue, LanguageIndex index,
                                            std::string_view key) {
  std::optional<std::string_view> text = lines_set_text(catalogue, language_code(index), key);
  if (!text) {
    text = translate(catalogue, index, key);
    // A language that shows the English text takes the English breaks too.
    if (index != kEnglish && *text == translate(catalogue, kEnglish, key)) {
      if (auto english = lines_set_text(catalogue, "en", key)) {
        text = english;
      }
    }
  }
  std::vector<std::string_view> rows;
  std::string_view rest = *text;
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    rows.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  rows.push_back(rest);
  return rows;
}

std::string_view translate(LanguageIndex index, std::string_view key) {
  return translate(builtin_catalogue(), index, key);
}

std::vector<std::string_view> lines_for_key(LanguageIndex index, std::string_view key) {
  return lines_for_key(builtin_catalogue(), index, key);
}

}  // namespace kuvo::i18n
