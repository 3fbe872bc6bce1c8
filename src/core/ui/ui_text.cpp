/*
 * Keeps the language settings and forwards text lookups to installed handlers. QML repeats its
 * lookups whenever languageChanged fires.
 */
#include "src/core/ui/ui_text.h"

namespace kuvo_client {

UiText::UiText(QObject* parent) : QObject(parent) {}

void UiText::write_language(int value) {
  // An equal value sends no signal, which spares every bound text a new lookup.
  if (language_ == value) return;
  language_ = value;
  emit languageChanged();
}

void UiText::write_font_family(const QString& value) {
  if (font_family_ == value) return;
  font_family_ = value;
  emit font_familyChanged();
}

void UiText::write_right_to_left(bool value) {
  if (right_to_left_ == value) return;
  right_to_left_ = value;
  emit right_to_leftChanged();
}

void UiText::install_handlers(Handlers handlers) {
  handlers_ = std::move(handlers);
  // The language is unchanged, but the signal makes bindings ask again; it must follow the
  // assignment, or they would reach the old handlers.
  emit languageChanged();
}

QString UiText::text_for_key(int language, const QString& key) const {
  // Calling an empty std::function throws, hence the test first.
  return handlers_.text_for_key ? handlers_.text_for_key(language, key) : QString();
}

QStringList UiText::lines_for_key(int language, const QString& key) const {
  return handlers_.lines_for_key ? handlers_.lines_for_key(language, key) : QStringList();
}

QString UiText::language_display_name(int language) const {
  return handlers_.language_display_name ? handlers_.language_display_name(language) : QString();
}

QString UiText::support_hours_text(int language, bool refresh) const {
  return handlers_.support_hours_text ? handlers_.support_hours_text(language, refresh) : QString();
}

}  // namespace kuvo_client
