/*
 * Maps a country code and an interface language code to a display name through one constant table
 * and a linear scan. The table holds 13 blocks of 22 rows, "ru" plus the 12 codes of
 * kSiteCountries, and each block starts with its "ru" and "en" rows. country_name is the way in,
 * and it serves two needs: match_country compares typed text with the names, and
 * country_suggestion_text puts a name into a label. The names keep their display capitals, so the
 * matching side has to normalize them first. Nothing here changes at run time, so calls need no
 * order.
 */
#include "src/core/routing/country_names.h"

#include <array>

namespace kuvo_client {
namespace {

// One cell of the country-by-language grid. The three views point at string literals, which live
// as long as the program, so a row can be copied and its name handed out without any ownership.
// The fields are filled by position in the table, and since all three have the same type, swapping
// two of them in a row would still compile.
struct CountryNameRow {
  // Lower-case two-letter code, compared byte for byte. It has to be spelled as in kSiteCountries,
  // or match_country will never find the row; "ru" is the one code here that kSiteCountries leaves
  // out.
  std::string_view country;
  // Interface language of the name, also compared exactly. Some codes occur in both columns with
  // different meanings: {"tr", "de"} is Turkey in German, while {"kz", "tr"} is Kazakhstan in
  // Turkish.
  std::string_view language;
  // Text as shown to the user, in UTF-8. match_country skips empty names, so a row with an empty
  // name could never be matched by typing and would give an empty label. The "cn" names serve
  // matching only within this program part's label code, because country_suggestion_text takes its
  // wording for "cn" from the translations.
  std::string_view name;
};

// One row per country and interface language: 286 rows.
constexpr std::array<CountryNameRow, 286> kCountryNames{{
    {"ru", "ru", "Россия"},       {"ru", "en", "Russia"},        {"ru", "zh", "俄罗斯"},
    {"ru", "de", "Russland"},     {"ru", "es", "Rusia"},         {"ru", "fr", "Russie"},
    {"ru", "it", "Russia"},       {"ru", "pt", "Rússia"},        {"ru", "nl", "Rusland"},
    {"ru", "pl", "Rosja"},        {"ru", "tr", "Rusya"},         {"ru", "uk", "Росія"},
    {"ru", "ja", "ロシア"},       {"ru", "ko", "러시아"},        {"ru", "id", "Rusia"},
    {"ru", "vi", "Nga"},          {"ru", "ar", "روسيا"},         {"ru", "hi", "रूस"},
    {"ru", "el", "Ρωσία"},        {"ru", "sv", "Ryssland"},      {"ru", "th", "รัสเซีย"},
    {"ru", "ur", "روس"},          {"cn", "ru", "Китай"},         {"cn", "en", "China"},
    {"cn", "zh", "中国"},         {"cn", "de", "China"},         {"cn", "es", "China"},
    {"cn", "fr", "Chine"},        {"cn", "it", "Cina"},          {"cn", "pt", "China"},
    {"cn", "nl", "China"},        {"cn", "pl", "Chiny"},         {"cn", "tr", "Çin"},
    {"cn", "uk", "Китай"},        {"cn", "ja", "中国"},          {"cn", "ko", "중국"},
    {"cn", "id", "Tiongkok"},     {"cn", "vi", "Trung Quốc"},    {"cn", "ar", "الصين"},
    {"cn", "hi", "चीन"},          {"cn", "el", "Κίνα"},          {"cn", "sv", "Kina"},
    {"cn", "th", "จีน"},           {"cn", "ur", "چین"},           {"by", "ru", "Беларусь"},
    {"by", "en", "Belarus"},      {"by", "zh", "白俄罗斯"},      {"by", "de", "Belarus"},
    {"by", "es", "Bielorrusia"},  {"by", "fr", "Biélorussie"},   {"by", "it", "Bielorussia"},
    {"by", "pt", "Bielorrússia"}, {"by", "nl", "Belarus"},       {"by", "pl", "Białoruś"},
    {"by", "tr", "Belarus"},      {"by", "uk", "Білорусь"},      {"by", "ja", "ベラルーシ"},
    {"by", "ko", "벨라루스"},     {"by", "id", "Belarus"},       {"by", "vi", "Belarus"},
    {"by", "ar", "بيلاروس"},      {"by", "hi", "बेलारूस"},         {"by", "el", "Λευκορωσία"},
    {"by", "sv", "Vitryssland"},  {"by", "th", "เบลารุส"},        {"by", "ur", "بیلاروس"},
    {"kz", "ru", "Казахстан"},    {"kz", "en", "Kazakhstan"},    {"kz", "zh", "哈萨克斯坦"},
    {"kz", "de", "Kasachstan"},   {"kz", "es", "Kazajistán"},    {"kz", "fr", "Kazakhstan"},
    {"kz", "it", "Kazakistan"},   {"kz", "pt", "Cazaquistão"},   {"kz", "nl", "Kazachstan"},
    {"kz", "pl", "Kazachstan"},   {"kz", "tr", "Kazakistan"},    {"kz", "uk", "Казахстан"},
    {"kz", "ja", "カザフスタン"}, {"kz", "ko", "카자흐스탄"},    {"kz", "id", "Kazakhstan"},
    {"kz", "vi", "Kazakhstan"},   {"kz", "ar", "كازاخستان"},     {"kz", "hi", "कज़ाखस्तान"},
    {"kz", "el", "Καζακστάν"},    {"kz", "sv", "Kazakstan"},     {"kz", "th", "คาซัคสถาน"},
    {"kz", "ur", "قزاخستان"},     {"ua", "ru", "Украина"},       {"ua", "en", "Ukraine"},
    {"ua", "zh", "乌克兰"},       {"ua", "de", "Ukraine"},       {"ua", "es", "Ucrania"},
    {"ua", "fr", "Ukraine"},      {"ua", "it", "Ucraina"},       {"ua", "pt", "Ucrânia"},
    {"ua", "nl", "Oekraïne"},     {"ua", "pl", "Ukraina"},       {"ua", "tr", "Ukrayna"},
    {"ua", "uk", "Україна"},      {"ua", "ja", "ウクライナ"},    {"ua", "ko", "우크라이나"},
    {"ua", "id", "Ukraina"},      {"ua", "vi", "Ukraina"},       {"ua", "ar", "أوكرانيا"},
    {"ua", "hi", "यूक्रेन"},         {"ua", "el", "Ουκρανία"},      {"ua", "sv", "Ukraina"},
    {"ua", "th", "ยูเครน"},        {"ua", "ur", "یوکرین"},        {"uz", "ru", "Узбекистан"},
    {"uz", "en", "Uzbekistan"},   {"uz", "zh", "乌兹别克斯坦"},  {"uz", "de", "Usbekistan"},
    {"uz", "es", "Uzbekistán"},   {"uz", "fr", "Ouzbékistan"},   {"uz", "it", "Uzbekistan"},
    {"uz", "pt", "Uzbequistão"},  {"uz", "nl", "Oezbekistan"},   {"uz", "pl", "Uzbekistan"},
    {"uz", "tr", "Özbekistan"},   {"uz", "uk", "Узбекистан"},    {"uz", "ja", "ウズベキスタン"},
    {"uz", "ko", "우즈베키스탄"}, {"uz", "id", "Uzbekistan"},    {"uz", "vi", "Uzbekistan"},
    {"uz", "ar", "أوزبكستان"},    {"uz", "hi", "उज़्बेकिस्तान"},     {"uz", "el", "Ουζμπεκιστάν"},
    {"uz", "sv", "Uzbekistan"},   {"uz", "th", "อุซเบกิสถาน"},     {"uz", "ur", "ازبکستان"},
    {"am", "ru", "Армения"},      {"am", "en", "Armenia"},       {"am", "zh", "亚美尼亚"},
    {"am", "de", "Armenien"},     {"am", "es", "Armenia"},       {"am", "fr", "Arménie"},
    {"am", "it", "Armenia"},      {"am", "pt", "Armênia"},       {"am", "nl", "Armenië"},
    {"am", "pl", "Armenia"},      {"am", "tr", "Ermenistan"},    {"am", "uk", "Вірменія"},
    {"am", "ja", "アルメニア"},   {"am", "ko", "아르메니아"},    {"am", "id", "Armenia"},
    {"am", "vi", "Armenia"},      {"am", "ar", "أرمينيا"},       {"am", "hi", "आर्मेनिया"},
    {"am", "el", "Αρμενία"},      {"am", "sv", "Armenien"},      {"am", "th", "อาร์เมเนีย"},
    {"am", "ur", "آرمینیا"},      {"ge", "ru", "Грузия"},        {"ge", "en", "Georgia"},
    {"ge", "zh", "格鲁吉亚"},     {"ge", "de", "Georgien"},      {"ge", "es", "Georgia"},
    {"ge", "fr", "Géorgie"},      {"ge", "it", "Georgia"},       {"ge", "pt", "Geórgia"},
    {"ge", "nl", "Georgië"},      {"ge", "pl", "Gruzja"},        {"ge", "tr", "Gürcistan"},
    {"ge", "uk", "Грузія"},       {"ge", "ja", "ジョージア"},    {"ge", "ko", "조지아"},
    {"ge", "id", "Georgia"},      {"ge", "vi", "Georgia"},       {"ge", "ar", "جورجيا"},
    {"ge", "hi", "जॉर्जिया"},      {"ge", "el", "Γεωργία"},       {"ge", "sv", "Georgien"},
    {"ge", "th", "จอร์เจีย"},       {"ge", "ur", "جارجیا"},        {"az", "ru", "Азербайджан"},
    {"az", "en", "Azerbaijan"},   {"az", "zh", "阿塞拜疆"},      {"az", "de", "Aserbaidschan"},
    {"az", "es", "Azerbaiyán"},   {"az", "fr", "Azerbaïdjan"},   {"az", "it", "Azerbaigian"},
    {"az", "pt", "Azerbaijão"},   {"az", "nl", "Azerbeidzjan"},  {"az", "pl", "Azerbejdżan"},
    {"az", "tr", "Azerbaycan"},   {"az", "uk", "Азербайджан"},   {"az", "ja", "アゼルバイジャン"},
    {"az", "ko", "아제르바이잔"}, {"az", "id", "Azerbaijan"},    {"az", "vi", "Azerbaijan"},
    {"az", "ar", "أذربيجان"},     {"az", "hi", "अज़रबैजान"},       {"az", "el", "Αζερμπαϊτζάν"},
    {"az", "sv", "Azerbajdzjan"}, {"az", "th", "อาเซอร์ไบจาน"},   {"az", "ur", "آذربائیجان"},
    {"kg", "ru", "Киргизия"},     {"kg", "en", "Kyrgyzstan"},    {"kg", "zh", "吉尔吉斯斯坦"},
    {"kg", "de", "Kirgisistan"},  {"kg", "es", "Kirguistán"},    {"kg", "fr", "Kirghizstan"},
    {"kg", "it", "Kirghizistan"}, {"kg", "pt", "Quirguistão"},   {"kg", "nl", "Kirgizië"},
    {"kg", "pl", "Kirgistan"},    {"kg", "tr", "Kırgızistan"},   {"kg", "uk", "Киргизстан"},
    {"kg", "ja", "キルギス"},     {"kg", "ko", "키르기스스탄"},  {"kg", "id", "Kirgizstan"},
    {"kg", "vi", "Kyrgyzstan"},   {"kg", "ar", "قيرغيزستان"},    {"kg", "hi", "किर्गिज़स्तान"},
    {"kg", "el", "Κιργιστάν"},    {"kg", "sv", "Kirgizistan"},   {"kg", "th", "คีร์กีซสถาน"},
    {"kg", "ur", "کرغزستان"},     {"tj", "ru", "Таджикистан"},   {"tj", "en", "Tajikistan"},
    {"tj", "zh", "塔吉克斯坦"},   {"tj", "de", "Tadschikistan"}, {"tj", "es", "Tayikistán"},
    {"tj", "fr", "Tadjikistan"},  {"tj", "it", "Tagikistan"},    {"tj", "pt", "Tadjiquistão"},
    {"tj", "nl", "Tadzjikistan"}, {"tj", "pl", "Tadżykistan"},   {"tj", "tr", "Tacikistan"},
    {"tj", "uk", "Таджикистан"},  {"tj", "ja", "タジキスタン"},  {"tj", "ko", "타지키스탄"},
    {"tj", "id", "Tajikistan"},   {"tj", "vi", "Tajikistan"},    {"tj", "ar", "طاجيكستان"},
    {"tj", "hi", "ताज़िकिस्तान"},   {"tj", "el", "Τατζικιστάν"},   {"tj", "sv", "Tadzjikistan"},
    {"tj", "th", "ทาจิกิสถาน"},     {"tj", "ur", "تاجکستان"},      {"tr", "ru", "Турция"},
    {"tr", "en", "Turkey"},       {"tr", "zh", "土耳其"},        {"tr", "de", "Türkei"},
    {"tr", "es", "Turquía"},      {"tr", "fr", "Turquie"},       {"tr", "it", "Turchia"},
    {"tr", "pt", "Turquia"},      {"tr", "nl", "Turkije"},       {"tr", "pl", "Turcja"},
    {"tr", "tr", "Türkiye"},      {"tr", "uk", "Туреччина"},     {"tr", "ja", "トルコ"},
    {"tr", "ko", "터키"},         {"tr", "id", "Turki"},         {"tr", "vi", "Thổ Nhĩ Kỳ"},
    {"tr", "ar", "تركيا"},        {"tr", "hi", "तुर्की"},          {"tr", "el", "Τουρκία"},
    {"tr", "sv", "Turkiet"},      {"tr", "th", "ตุรกี"},           {"tr", "ur", "ترکی"},
    {"ir", "ru", "Иран"},         {"ir", "en", "Iran"},          {"ir", "zh", "伊朗"},
    {"ir", "de", "Iran"},         {"ir", "es", "Irán"},          {"ir", "fr", "Iran"},
    {"ir", "it", "Iran"},         {"ir", "pt", "Irã"},           {"ir", "nl", "Iran"},
    {"ir", "pl", "Iran"},         {"ir", "tr", "İran"},          {"ir", "uk", "Іран"},
    {"ir", "ja", "イラン"},       {"ir", "ko", "이란"},          {"ir", "id", "Iran"},
    {"ir", "vi", "Iran"},         {"ir", "ar", "إيران"},         {"ir", "hi", "ईरान"},
    {"ir", "el", "Ιράν"},         {"ir", "sv", "Iran"},          {"ir", "th", "อิหร่าน"},
    {"ir", "ur", "ایران"},
}};

}  // namespace

// Walks the table once and leaves at the exact row, keeping the English name in hand for the case
// that no such row turns up. For ("tr", "sv") it skips the blocks before "tr", notes "Turkey" at
// the "en" row and returns "Turkiet" at the "sv" row. For ("kz", "xx") it finds no "xx" row and
// returns "Kazakhstan". The returned view refers to a literal, so callers may keep it for as long
// as they like.
std::string_view country_name(std::string_view country, std::string_view language) {
  // Starts as an empty view, which is also the answer for an unknown country: without a row for
  // it, nothing below assigns this variable. Callers must be ready for that empty result.
  std::string_view english;
  // The scan does not stop at the end of a country's block, so the order of rows has no influence
  // on the result as long as each pair occurs once. A request without an exact row reads all 286
  // rows. match_country may ask up to 39 times for one typed text, 13 countries in three
  // languages.
  for (const auto& row : kCountryNames) {
    // Skipping other countries first also protects the fallback: without this line the English
    // name of a later block would overwrite the right one.
    if (row.country != country) continue;
    // An exact hit wins over the fallback, wherever the "en" row stands. A request for "en" itself
    // ends here too, so the next line matters only for other languages.
    if (row.language == language) return row.name;
    // Remembered and not returned, because the wanted language may still follow. In each block
    // "en" is the second row, so returning here would hide the 20 languages listed after it and
    // give "China" to a French user who should see "Chine".
    if (row.language == "en") english = row.name;
  }
  // Reached only without an exact row. A language missing from the table thus degrades to English
  // for known countries, and a new country needs at least its "en" row for this to hold.
  return english;
}

}  // namespace kuvo_client
