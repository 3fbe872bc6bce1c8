/*
 * Looks up month names and joins them with a day number into a short date for a given language
 * code. The names sit in a constant table, one row per language, that month_name searches from top
 * to bottom; day_month_text knows nothing of the table and only picks the order and marks around
 * the parts it is given. A caller therefore fetches the name first, checks that it is not empty,
 * and then passes it on with the same language code.
 */
#include "src/core/subscription/month_names.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace kuvo_client {
namespace {

using Months = std::array<std::string_view, 12>;

// Shared by the "zh" and "ja" rows, so a change here shows in both. The month sign is part of the
// name, so day_month_text adds only the day and its sign.
constexpr Months kDigitMonths = {"1月", "2月", "3月", "4月",  "5月",  "6月",
                                 "7月", "8月", "9月", "10月", "11月", "12月"};

// The array size has to match the number of rows: a larger number still compiles and leaves rows
// with an empty code and empty names at the end. In the same way a row with fewer than twelve
// names compiles, and its last months come out empty. Names are stored in the exact form and
// letter case shown, as nothing later changes them.
constexpr std::array<std::pair<std::string_view, Months>, 22> kMonths = {{
    {"ru",
     {"января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа", "сентября", "октября",
      "ноября", "декабря"}},
    {"en",
     {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
      "November", "December"}},
    {"zh", kDigitMonths},
    {"ja", kDigitMonths},
    {"de",
     {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober",
      "November", "Dezember"}},
    {"es",
     {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", "octubre",
      "noviembre", "diciembre"}},
    {"fr",
     {"janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre", "octobre",
      "novembre", "décembre"}},
    {"it",
     {"gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto", "settembre",
      "ottobre", "novembre", "dicembre"}},
    {"pt",
     {"janeiro", "fevereiro", "março", "abril", "maio", "junho", "julho", "agosto", "setembro", "outubro",
      "novembro", "dezembro"}},
    {"nl",
     {"januari", "februari", "maart", "april", "mei", "juni", "juli", "augustus", "september", "oktober",
      "november", "december"}},
    {"pl",
     {"stycznia", "lutego", "marca", "kwietnia", "maja", "czerwca", "lipca", "sierpnia", "września",
      "października", "listopada", "grudnia"}},
    {"tr",
     {"Ocak", "Şubat", "Mart", "Nisan", "Mayıs", "Haziran", "Temmuz", "Ağustos", "Eylül", "Ekim", "Kasım",
      "Aralık"}},
    {"uk",
     {"січня", "лютого", "березня", "квітня", "травня", "червня", "липня", "серпня", "вересня", "жовтня",
      "листопада", "грудня"}},
    {"ko", {"1월", "2월", "3월", "4월", "5월", "6월", "7월", "8월", "9월", "10월", "11월", "12월"}},
    {"id",
     {"Januari", "Februari", "Maret", "April", "Mei", "Juni", "Juli", "Agustus", "September", "Oktober",
      "November", "Desember"}},
    {"vi",
     {"tháng 1", "tháng 2", "tháng 3", "tháng 4", "tháng 5", "tháng 6", "tháng 7", "tháng 8", "tháng 9",
      "tháng 10", "tháng 11", "tháng 12"}},
    {"ar",
     {"يناير", "فبراير", "مارس", "أبريل", "مايو", "يونيو", "يوليو", "أغسطس", "سبتمبر", "أكتوبر", "نوفمبر",
      "ديسمبر"}},
    {"hi", {"जनवरी", "फ़रवरी", "मार्च", "अप्रैल", "मई", "जून", "जुलाई", "अगस्त", "सितंबर", "अक्तूबर", "नवंबर", "दिसंबर"}},
    {"el",
     {"Ιανουαρίου", "Φεβρουαρίου", "Μαρτίου", "Απριλίου", "Μαΐου", "Ιουνίου", "Ιουλίου", "Αυγούστου",
      "Σεπτεμβρίου", "Οκτωβρίου", "Νοεμβρίου", "Δεκεμβρίου"}},
    {"sv",
     {"januari", "februari", "mars", "april", "maj", "juni", "juli", "augusti", "september", "oktober",
      "november", "december"}},
    {"th",
     {"มกราคม", "กุมภาพันธ์", "มีนาคม", "เมษายน", "พฤษภาคม", "มิถุนายน", "กรกฎาคม", "สิงหาคม", "กันยายน", "ตุลาคม",
      "พฤศจิกายน", "ธันวาคม"}},
    {"ur",
     {"جنوری", "فروری", "مارچ", "اپریل", "مئی", "جون", "جولائی", "اگست", "ستمبر", "اکتوبر", "نومبر",
      "دسمبر"}},
}};

}  // namespace

// The result points into string literals, so it stays valid for the whole run and needs no copy.
// The code is compared byte for byte, so "EN" finds nothing.
std::string_view month_name(std::string_view language_code, unsigned month) {
  // Zero has to be refused here, because month - 1 on an unsigned 0 would wrap round to a huge
  // index.
  if (month < 1 || month > 12) return {};
  for (const auto& [code, months] : kMonths)
    if (code == language_code) return months[month - 1];
  return {};
}

// For day 5 of the third month: "March 5" in English, "3月5日" in Chinese and Japanese, "3월 5일" in
// Korean, "5. März" in German, and "5 mars" in French through the last line, which serves the
// other codes, unknown ones included. Neither the day nor an empty month is checked.
std::string day_month_text(std::string_view language_code, unsigned day, std::string_view month) {
  if (language_code == "en") return fmt::format("{} {}", month, day);
  if (language_code == "zh" || language_code == "ja") return fmt::format("{}{}日", month, day);
  if (language_code == "ko") return fmt::format("{} {}일", month, day);
  if (language_code == "de") return fmt::format("{}. {}", day, month);
  return fmt::format("{} {}", day, month);
}

}  // namespace kuvo_client
