// The compiled tables against their sources: every entry of every source file comes
// back byte for byte (escaping faults), and the fixed tables hold the texts the client
// was specified with.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kuvo/settings.h"
#include "src/i18n/languages.h"
#include "src/i18n/lookup.h"
#include "src/i18n/tables.h"

namespace kuvo::i18n {
namespace {

namespace fs = std::filesystem;

// Parses a JSON source file whole. A file that can't be opened reads as an empty string, which the
// parser rejects with an exception, so a wrong path fails the test instead of looking like an
// empty source.
nlohmann::json read_source(const fs::path& path) {
  // Binary mode keeps the platform from translating line endings, so the parser sees the bytes as
  // they are on disk.
  std::ifstream in(path, std::ios::binary);
  return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::string without_word_marks(std::string_view text) {
  std::string out(text);
  for (auto at = out.find("\u200b"); at != std::string::npos; at = out.find("\u200b")) {
    // The length is in bytes: U+200B takes three in UTF-8, and erasing fewer would leave a broken
    // sequence behind.
    out.erase(at, 3);
  }
  return out;
}

// The text a source entry should compile to (the build's support chat in place of
// its token).
std::string compiled_form(std::string text) {
  // The handle replaces the first token found; a text without the token comes back as it was. A
  // source text that held the token twice would keep the second one here.
  const std::string token = "{support_chat}";
  if (auto at = text.find(token); at != std::string::npos) {
    text.replace(at, token.size(), settings::support_chat_handle);
  }
  return text;
}

// Walks the three source folders, takes the language from each file name and compares the file
// with the compiled table for that set and language. Matching both the entries and their number
// makes the check work in both directions.
TEST(SourceTables, EveryEntryOfEverySourceComesBackByteForByte) {
  const fs::path data = KUVO_I18N_DATA;
  const Catalogue& catalogue = builtin_catalogue();
  std::size_t checked = 0;
  for (const char* set : {"main", "short", "lines"}) {
    // The order in which a directory is listed is unspecified, so nothing below depends on which
    // file comes first.
    for (const auto& file : fs::directory_iterator(data / set)) {
      const std::string code = file.path().stem().string();
      const auto index = language_index(code);
      // language_index answers 0 for an unknown code, so a file named "xx.json" would be compared
      // with the Russian table. Turning the index back into a code exposes this: 0 gives "ru", not
      // "xx", and the test stops there.
      ASSERT_EQ(language_code(index), code) << file.path();
      // The main and short sets are indexed directly for any language, while the lines set goes
      // through at(), which checks the bounds and so catches a lines file for a language beyond
      // those the set holds.
      const KeyTable& table = std::string_view(set) == "main"    ? catalogue.main[index]
                              : std::string_view(set) == "short" ? catalogue.short_set[index]
                                                                 : catalogue.lines.at(index);
      const auto source = read_source(file.path());
      std::size_t found = 0;
      for (const auto& [key, text] : source.items()) {
        // The source text goes through compiled_form first, because the compiled table holds the
        // real support chat handle where the source has the token.
        EXPECT_EQ(table.find(key), compiled_form(text.get<std::string>())) << file.path() << " " << key;
        ++found;
      }
      // The loop shows that each source key is in the table; equal counts then rule out compiled
      // entries that have no source.
      EXPECT_EQ(table.entries.size(), found) << file.path();
      checked += found;
    }
  }
  // With empty folders the loops would compare nothing and pass. The number is a floor, not the
  // exact count, so adding texts does not require a change here.
  EXPECT_GT(checked, 300u);
}

// The source is an array of [code, display name] pairs, and a pair's position is the language's
// index across the tables.
TEST(SourceTables, LanguageTableIsTheSourceInOrder) {
  const auto source = read_source(fs::path(KUVO_I18N_DATA) / "languages.json");
  // This has to be an ASSERT: the loop indexes the parsed array by i, and reading a const JSON
  // array past its end is undefined.
  ASSERT_EQ(source.size(), kLanguageCount);
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    EXPECT_EQ(language_rows()[i].code, source[i][0].get<std::string>());
    EXPECT_EQ(language_rows()[i].display_name, source[i][1].get<std::string>());
  }
  // Comparing with the source alone would miss a reordering, since table and source would move
  // together. This written-out list fixes the order that other tests rely on through bare numbers,
  // such as 3 for German and 21 for Urdu.
  const std::array<std::string_view, kLanguageCount> codes = {"ru", "en", "zh", "de", "es", "fr", "it", "pt",
                                                              "nl", "pl", "tr", "uk", "ja", "ko", "id", "vi",
                                                              "ar", "hi", "el", "sv", "th", "ur"};
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    EXPECT_EQ(language_rows()[i].code, codes[i]);
  }
}

// Both sources are objects keyed by language code, so rows are matched by code and not by
// position. As the sizes are equal and each code is looked up with at(), which throws on a missing
// key, neither source can lack a language or hold an extra one.
TEST(SourceTables, TrayAndSupportHoursAreTheSourcesByteForByte) {
  const fs::path data = KUVO_I18N_DATA;
  const auto tray = read_source(data / "tray.json");
  const auto hours = read_source(data / "support_hours.json");
  ASSERT_EQ(tray.size(), kLanguageCount);
  ASSERT_EQ(hours.size(), kLanguageCount);
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    // An owned string, since the code serves as a JSON object key below and the table gives a
    // view.
    const std::string code(language_rows()[i].code);
    const auto& t = tray.at(code);
    const TrayTexts& row = tray_rows()[i];
    // Pairs each JSON member name with the compiled field it should fill, which would catch two
    // fields swapped in the build. A field newly added to TrayTexts is not checked until it gets a
    // line here.
    const std::pair<const char*, std::string_view> fields[] = {
        {"status_connected", row.status_connected},
        {"status_disconnected", row.status_disconnected},
        {"connected_tip", row.connected_tip},
        {"disconnected_tip", row.disconnected_tip},
        {"connect_item", row.connect_item},
        {"disconnect_item", row.disconnect_item},
        {"open_item", row.open_item},
        {"quit_item", row.quit_item},
        {"title", row.title},
    };
    for (auto [name, text] : fields) {
      // The JSON text is compared as it stands, with Thai word marks included and no token
      // replaced, unlike the entries of the main, short and lines sets.
      EXPECT_EQ(text, t.at(name).get<std::string>()) << code << " " << name;
    }
    const auto& h = hours.at(code);
    EXPECT_EQ(support_hours_rows()[i].hours, h.at("hours").get<std::string>()) << code;
    EXPECT_EQ(support_hours_rows()[i].asleep, h.at("asleep").get<std::string>()) << code;
    EXPECT_EQ(support_hours_rows()[i].write_now, h.at("write_now").get<std::string>()) << code;
  }
}

// The rows below fill these members by position, so the order here must match theirs; swapping two
// members would compare texts with the wrong field. The title has no member because it is the same
// in each language and is checked against a literal.
struct QuotedTray {
  std::string_view status_connected, status_disconnected, connected_tip, disconnected_tip, connect_item,
      disconnect_item, open_item, quit_item;
};
// The quotes keep {from} and {to} unfilled, as the tables do. In the rows below hours has both
// placeholders, asleep has {from} alone and write_now has neither.
struct QuotedSupportHours {
  std::string_view hours, asleep, write_now;
};

// clang-format off
const QuotedTray kQuotedTray[] = {
    {"Статус — Подключено", "Статус — Отключено", "Подключено", "Отключено", "Подключиться", "Отключиться", "Открыть Kuvo Connect", "Выйти"},
    {"Status — Connected", "Status — Disconnected", "Connected", "Disconnected", "Connect", "Disconnect", "Open Kuvo Connect", "Quit"},
    {"状态 — 已连接", "状态 — 已断开", "已连接", "已断开", "连接", "断开连接", "打开 Kuvo Connect", "退出"},
    {"Status — verbunden", "Status — getrennt", "Verbunden", "Getrennt", "Verbinden", "Trennen", "Kuvo Connect öffnen", "Beenden"},
    {"Estado: conectado", "Estado: desconectado", "Conectado", "Desconectado", "Conectar", "Desconectar", "Abrir Kuvo Connect", "Salir"},
    {"État — connecté", "État — déconnecté", "Connecté", "Déconnecté", "Se connecter", "Déconnecter", "Ouvrir Kuvo Connect", "Quitter"},
    {"Stato — connesso", "Stato — disconnesso", "Connesso", "Disconnesso", "Connetti", "Disconnetti", "Apri Kuvo Connect", "Esci"},
    {"Status — conectado", "Status — desconectado", "Conectado", "Desconectado", "Conectar", "Desconectar", "Abrir o Kuvo Connect", "Sair"},
    {"Status — verbonden", "Status — niet verbonden", "Verbonden", "Niet verbonden", "Verbinden", "Verbreken", "Kuvo Connect openen", "Stoppen"},
    {"Stan — połączono", "Stan — rozłączono", "Połączono", "Rozłączono", "Połącz", "Rozłącz", "Otwórz Kuvo Connect", "Zakończ"},
    {"Durum — bağlandı", "Durum — bağlı değil", "Bağlandı", "Bağlı değil", "Bağlan", "Bağlantıyı kes", "Kuvo Connect’i aç", "Çık"},
    {"Стан — підключено", "Стан — відключено", "Підключено", "Відключено", "Підключитися", "Відключитися", "Відкрити Kuvo Connect", "Вийти"},
    {"状態 — 接続済み", "状態 — 未接続", "接続済み", "未接続", "接続", "切断", "Kuvo Connectを開く", "終了"},
    {"상태 — 연결됨", "상태 — 연결 안 됨", "연결됨", "연결 안 됨", "연결", "연결 해제", "Kuvo Connect 열기", "종료"},
    {"Status — tersambung", "Status — terputus", "Tersambung", "Terputus", "Sambungkan", "Putuskan", "Buka Kuvo Connect", "Keluar"},
    {"Trạng thái — đã kết nối", "Trạng thái — đã ngắt", "Đã kết nối", "Đã ngắt", "Kết nối", "Ngắt kết nối", "Mở Kuvo Connect", "Thoát"},
    {"الحالة — متصل", "الحالة — غير متصل", "متصل", "غير متصل", "اتصال", "قطع الاتصال", "فتح Kuvo Connect", "إنهاء"},
    {"स्थिति — कनेक्ट है", "स्थिति — डिसकनेक्ट", "कनेक्ट है", "डिसकनेक्ट", "कनेक्ट करें", "डिसकनेक्ट करें", "Kuvo Connect खोलें", "बंद करें"},
    {"Κατάσταση — συνδεδεμένο", "Κατάσταση — αποσυνδεδεμένο", "Συνδεδεμένο", "Αποσυνδεδεμένο", "Σύνδεση", "Αποσύνδεση", "Άνοιγμα Kuvo Connect", "Τερματισμός"},
    {"Status — ansluten", "Status — frånkopplad", "Ansluten", "Frånkopplad", "Anslut", "Koppla från", "Öppna Kuvo Connect", "Avsluta"},
    {"สถานะ — เชื่อมต่อแล้ว", "สถานะ — ไม่ได้เชื่อมต่อ", "เชื่อมต่อแล้ว", "ไม่ได้เชื่อมต่อ", "เชื่อมต่อ", "ตัดการเชื่อมต่อ", "เปิด Kuvo Connect", "ออก"},
    {"حالت — کنیکٹ ہے", "حالت — منقطع", "کنیکٹ ہے", "منقطع", "کنیکٹ کریں", "منقطع کریں", "Kuvo Connect کھولیں", "بند کریں"},
};
// A row carries no language code: its position is the language index, as in the tray quotes above,
// so Thai must stand at index 20. A language added to the table needs a row at the same position
// in both arrays, because the test loops to kLanguageCount and not to the arrays' own length. The
// Thai quotes are written without word marks.
const QuotedSupportHours kQuotedSupportHours[] = {
    {"Работаем с {from} до {to}", "Орлея сейчас спит 😴 — ответит с {from}", "Можно написать сейчас — ответим в рабочие часы"},
    {"Open from {from} to {to}", "Orlea is asleep 😴 — she'll reply from {from}", "You can write now — we'll reply during working hours"},
    {"服务时间 {from}–{to}", "Orlea 正在睡觉 😴 — {from} 起回复", "现在即可留言 — 我们会在工作时间回复"},
    {"Wir sind von {from} bis {to} da", "Orlea schläft gerade 😴 — Antwort ab {from}", "Sie können jetzt schreiben — wir antworten zu den Arbeitszeiten"},
    {"Atendemos de {from} a {to}", "Orlea está durmiendo 😴 — responderá desde las {from}", "Puedes escribir ahora — responderemos en horario de atención"},
    {"Nous répondons de {from} à {to}", "Orlea dort 😴 — réponse dès {from}", "Vous pouvez écrire maintenant — nous répondrons pendant nos heures d’ouverture"},
    {"Siamo disponibili dalle {from} alle {to}", "Orlea sta dormendo 😴 — risponderà dalle {from}", "Puoi scrivere ora — risponderemo negli orari di lavoro"},
    {"Atendemos das {from} às {to}", "Orlea está dormindo 😴 — responde a partir das {from}", "Pode escrever agora — responderemos no horário de atendimento"},
    {"Bereikbaar van {from} tot {to}", "Orlea slaapt nu 😴 — antwoord vanaf {from}", "Je kunt nu schrijven — we antwoorden tijdens werktijd"},
    {"Pracujemy od {from} do {to}", "Orlea teraz śpi 😴 — odpowie od {from}", "Możesz napisać teraz — odpowiemy w godzinach pracy"},
    {"{from}–{to} arası hizmetinizdeyiz", "Orlea şu an uyuyor 😴 — {from} itibarıyla yanıtlar", "Şimdi yazabilirsiniz — çalışma saatlerinde yanıtlarız"},
    {"Працюємо з {from} до {to}", "Орлія зараз спить 😴 — відповість з {from}", "Можна написати зараз — відповімо в робочі години"},
    {"対応時間 {from}〜{to}", "Orleaは今おやすみ中です 😴 — {from}から返信します", "今すぐ送信できます — 対応時間内に返信します"},
    {"상담 시간 {from}~{to}", "Orlea는 지금 자는 중이에요 😴 — {from}부터 답변드려요", "지금 남겨 주세요 — 상담 시간에 답변드립니다"},
    {"Kami melayani pukul {from}–{to}", "Orlea sedang tidur 😴 — dibalas mulai {from}", "Anda bisa menulis sekarang — kami balas pada jam kerja"},
    {"Hỗ trợ từ {from} đến {to}", "Orlea đang ngủ 😴 — sẽ trả lời từ {from}", "Bạn có thể nhắn ngay — chúng tôi trả lời trong giờ làm việc"},
    {"نعمل من {from} إلى {to}", "اورليا نائمة الآن 😴 — سترد ابتداءً من {from}", "يمكنك الكتابة الآن — سنرد خلال ساعات العمل"},
    {"हम {from} से {to} तक उपलब्ध हैं", "ओर्लिया अभी सो रही हैं 😴 — {from} से जवाब देंगी", "आप अभी लिख सकते हैं — हम काम के समय में जवाब देंगे"},
    {"Είμαστε διαθέσιμοι {from}–{to}", "Η Orlea κοιμάται 😴 — θα απαντήσει από τις {from}", "Μπορείτε να γράψετε τώρα — θα απαντήσουμε σε ώρες λειτουργίας"},
    {"Vi svarar {from}–{to}", "Orlea sover just nu 😴 — svarar från {from}", "Du kan skriva nu — vi svarar under öppettiderna"},
    {"ให้บริการ {from}–{to}", "Orlea กำลังหลับ 😴 — จะตอบตั้งแต่ {from}", "ส่งข้อความได้เลย — เราจะตอบในเวลาทำการ"},
    {"ہم {from} سے {to} تک دستیاب ہیں", "اورلیا ابھی سو رہی ہیں 😴 — {from} سے جواب دیں گی", "آپ ابھی لکھ سکتے ہیں — ہم کام کے اوقات میں جواب دیں گے"},
};
// clang-format on

TEST(SourceTables, FixedTablesHoldTheQuotedTextsThaiWordMarksAside) {
  // One index selects the compiled row, the quoted row and the code named in a failure, so all of
  // them must keep the same language order.
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    const TrayTexts& tray = tray_rows()[i];
    const QuotedTray& quoted = kQuotedTray[i];
    const std::string_view code = language_rows()[i].code;
    // The marks are stripped from the compiled side only, since the quotes have none. A mark in
    // the wrong place therefore passes here; the next test pins the exact places in sample texts.
    EXPECT_EQ(without_word_marks(tray.status_connected), quoted.status_connected) << code;
    EXPECT_EQ(without_word_marks(tray.status_disconnected), quoted.status_disconnected) << code;
    EXPECT_EQ(without_word_marks(tray.connected_tip), quoted.connected_tip) << code;
    EXPECT_EQ(without_word_marks(tray.disconnected_tip), quoted.disconnected_tip) << code;
    EXPECT_EQ(without_word_marks(tray.connect_item), quoted.connect_item) << code;
    EXPECT_EQ(without_word_marks(tray.disconnect_item), quoted.disconnect_item) << code;
    EXPECT_EQ(without_word_marks(tray.open_item), quoted.open_item) << code;
    EXPECT_EQ(without_word_marks(tray.quit_item), quoted.quit_item) << code;
    // Compared without stripping, so a word mark inside the product name would fail in any
    // language, Thai included.
    EXPECT_EQ(tray.title, "Kuvo Connect") << code;

    const SupportHoursTexts& hours = support_hours_rows()[i];
    EXPECT_EQ(without_word_marks(hours.hours), kQuotedSupportHours[i].hours) << code;
    EXPECT_EQ(without_word_marks(hours.asleep), kQuotedSupportHours[i].asleep) << code;
    EXPECT_EQ(without_word_marks(hours.write_now), kQuotedSupportHours[i].write_now) << code;
  }
}

// The word marks are where the Thai words meet, and only there.
TEST(SourceTables, ThaiFixedTextsCarryWordMarksOnlyThai) {
  // If "th" were missing from the table, language_index would give the Russian row and the
  // comparisons below would fail.
  const TrayTexts& thai = tray_rows()[language_index("th")];
  // Three marks between four parts; with them removed, this is the Thai disconnect item quoted
  // above.
  EXPECT_EQ(thai.disconnect_item, "ตัด\u200bการ\u200bเชื่อม\u200bต่อ");
  // No mark here: the Thai word and the product name are already separated by a space.
  EXPECT_EQ(thai.open_item, "เปิด Kuvo Connect");
  EXPECT_EQ(support_hours_rows()[language_index("th")].hours, "ให้\u200bบริการ {from}–{to}");
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    // Thai is found by its code, so the check still skips the right row if the table's order
    // changes.
    if (language_rows()[i].code == "th") {
      continue;
    }
    const TrayTexts& tray = tray_rows()[i];
    const SupportHoursTexts& hours = support_hours_rows()[i];
    // The tray title is left out because the test above already compares it, unstripped, with a
    // literal that has no marks.
    for (std::string_view text :
         {tray.status_connected, tray.status_disconnected, tray.connected_tip, tray.disconnected_tip,
          tray.connect_item, tray.disconnect_item, tray.open_item, tray.quit_item, hours.hours, hours.asleep,
          hours.write_now}) {
      // A mark can't be seen in an editor or in the failure output, so a stray one copied into
      // another language would otherwise be hard to notice.
      EXPECT_EQ(text.find("\u200b"), std::string_view::npos) << language_rows()[i].code << ": " << text;
    }
  }
}

}  // namespace
}  // namespace kuvo::i18n
