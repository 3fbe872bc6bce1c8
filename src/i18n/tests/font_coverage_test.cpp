// Every text of every language lays out in the font family the client shows that
// language in: the family is installed under its own name, holds every letter of the
// language's own script, and the layout (with the system's fallback fonts for the
// Latin product names and the emoji) leaves no glyph missing.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontInfo>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QRawFont>
#include <QString>
#include <QTextLayout>
#include <string>
#include <string_view>
#include <vector>

#include "src/i18n/fonts.h"
#include "src/i18n/languages.h"
#include "src/i18n/tables.h"

// fontconfig keeps its caches for the life of the process and never frees them: under the
// leak checker of the sanitized build they are not this program's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace kuvo::i18n {
namespace {

// The client's font family per language code; every other code is shown in Inter.
QString family_of(std::string_view code) {
  const std::string_view family = font_family_of(code);
  return QString::fromUtf8(family.data(), static_cast<qsizetype>(family.size()));
}

struct Text {
  std::string where;
  std::string_view text;
  bool own_script = true;  // false: a name written in another language's script
};

std::vector<Text> texts_of(std::size_t index) {
  std::vector<Text> out;
  const auto& catalogue = builtin_catalogue();
  for (const auto* table : {&catalogue.main[index], &catalogue.short_set[index]}) {
    for (const auto& e : table->entries) {
      out.push_back({std::string(e.key), e.text, !e.key.starts_with("lang_")});
    }
  }
  const TrayTexts& tray = tray_rows()[index];
  for (auto text :
       {tray.status_connected, tray.status_disconnected, tray.connected_tip, tray.disconnected_tip,
        tray.connect_item, tray.disconnect_item, tray.open_item, tray.quit_item, tray.title}) {
    out.push_back({"tray", text});
  }
  const SupportHoursTexts& hours = support_hours_rows()[index];
  for (auto text : {hours.hours, hours.asleep, hours.write_now}) {
    out.push_back({"support hours", text});
  }
  out.push_back({"display name", language_rows()[index].display_name});
  return out;
}

// Letters of a script the family is not made for (the Latin product names, digits,
// punctuation, the emoji) come from fallback fonts; letters of any other script must
// be the family's own.
bool needs_own_glyph(char32_t c) {
  const auto script = QChar::script(c);
  return script != QChar::Script_Common && script != QChar::Script_Inherited && script != QChar::Script_Latin;
}

class FontCoverage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "kuvo_i18n_font_tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
  }
};

TEST_F(FontCoverage, EachLanguagesFamilyIsInstalledUnderItsName) {
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    const QString family = family_of(language_rows()[i].code);
    EXPECT_EQ(QFontInfo(QFont(family)).family(), family) << language_rows()[i].code;
  }
}

TEST_F(FontCoverage, EveryTextLaysOutWithoutAMissingGlyph) {
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    const auto code = language_rows()[i].code;
    const QFont font(family_of(code));
    const QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid()) << code;
    for (const auto& t : texts_of(i)) {
      const QString text = QString::fromUtf8(t.text.data(), static_cast<qsizetype>(t.text.size()));
      if (t.own_script) {
        for (char32_t c : text.toUcs4()) {
          if (needs_own_glyph(c)) {
            EXPECT_TRUE(raw.supportsCharacter(c))
                << code << " " << t.where << ": U+" << std::hex << static_cast<unsigned>(c);
          }
        }
      }
      for (const QString& line : text.split('\n')) {
        QTextLayout layout(line, font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        for (const QGlyphRun& run : layout.glyphRuns()) {
          EXPECT_FALSE(run.glyphIndexes().contains(0u))
              << code << " " << t.where << " in " << run.rawFont().familyName().toStdString() << ": "
              << line.toStdString();
        }
      }
    }
  }
}

}  // namespace
}  // namespace kuvo::i18n
