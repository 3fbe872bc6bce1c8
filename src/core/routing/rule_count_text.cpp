/*
 * Builds the count text by language: Russian picks its word by rule, Chinese has one form, 19
 * languages share a table of two forms, and English serves "en" and unknown codes.
 */
#include "src/core/routing/rule_count_text.h"

#include <fmt/format.h>

#include <array>

#include "src/core/text/replace_all.h"

namespace kuvo_client {
namespace {

struct CountForms {
  std::string_view language;
  std::string_view one;    // for exactly one rule
  std::string_view other;  // for any other count
};

constexpr std::array<CountForms, 19> kCountForms = {{
    {"de", "%d Regel", "%d Regeln"},    {"es", "%d regla", "%d reglas"},
    {"fr", "%d règle", "%d règles"},    {"it", "%d regola", "%d regole"},
    {"pt", "%d regra", "%d regras"},    {"nl", "%d regel", "%d regels"},
    {"pl", "%d reguła", "%d reguł"},    {"tr", "%d kural", "%d kural"},
    {"uk", "%d правило", "%d правил"},  {"ja", "%d件のルール", "%d件のルール"},
    {"ko", "규칙 %d개", "규칙 %d개"},   {"id", "%d aturan", "%d aturan"},
    {"vi", "%d quy tắc", "%d quy tắc"}, {"ar", "قاعدة %d", "%d قاعدة"},
    {"hi", "%d नियम", "%d नियम"},       {"el", "%d κανόνας", "%d κανόνες"},
    {"sv", "%d regel", "%d regler"},    {"th", "%d กฎ", "%d กฎ"},
    {"ur", "%d اصول", "%d اصول"},
}};

// The teens come first because they break the last-digit rule: 11 and 112 take "правил", while 21
// takes "правило" and 22 "правила".
std::string_view russian_word(std::size_t n) {
  if (n % 100 >= 11 && n % 100 <= 14) return "правил";
  if (n % 10 == 1) return "правило";
  if (n % 10 >= 2 && n % 10 <= 4) return "правила";
  return "правил";
}

}  // namespace

std::string rule_count_text(std::string_view language, std::size_t n) {
  if (language == "ru") return fmt::format("{} {}", n, russian_word(n));
  if (language == "zh") return fmt::format("{} 条规则", n);
  for (const auto& forms : kCountForms) {
    if (forms.language != language) continue;
    std::string text(n == 1 ? forms.one : forms.other);
    // The number is put in by replacement because its place varies by language, as in "규칙 %d개".
    replace_all(text, "%d", std::to_string(n));
    return text;
  }
  return n == 1 ? fmt::format("{} rule", n) : fmt::format("{} rules", n);
}

}  // namespace kuvo_client
