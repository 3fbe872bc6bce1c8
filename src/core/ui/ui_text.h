#pragma once
// The UI's global UiText: the language and its font and direction, which the core
// writes (language, then font_family, then right_to_left), and the four translation
// calls that the screens make with UiText.language as first argument. Without handlers
// they answer "" or an empty list.
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace kuvo_client {

class UiText : public QObject {
  Q_OBJECT
  Q_PROPERTY(int language READ language NOTIFY languageChanged)
  Q_PROPERTY(QString font_family READ font_family NOTIFY font_familyChanged)
  Q_PROPERTY(bool right_to_left READ right_to_left NOTIFY right_to_leftChanged)

 public:
  struct Handlers {
    std::function<QString(int, const QString&)> text_for_key;
    std::function<QStringList(int, const QString&)> lines_for_key;
    std::function<QString(int)> language_display_name;
    std::function<QString(int, bool)> support_hours_text;
  };

  explicit UiText(QObject* parent = nullptr);

  int language() const { return language_; }
  QString font_family() const { return font_family_; }
  bool right_to_left() const { return right_to_left_; }

  void write_language(int value);
  void write_font_family(const QString& value);
  void write_right_to_left(bool value);

  // Installs the translation calls; texts bound before then translate anew.
  void install_handlers(Handlers handlers);

  Q_INVOKABLE QString text_for_key(int language, const QString& key) const;
  Q_INVOKABLE QStringList lines_for_key(int language, const QString& key) const;
  Q_INVOKABLE QString language_display_name(int language) const;
  // The bool only makes bindings re-evaluate when the support page opens.
  Q_INVOKABLE QString support_hours_text(int language, bool refresh) const;

 signals:
  void languageChanged();
  void font_familyChanged();
  void right_to_leftChanged();

 private:
  int language_ = 0;
  QString font_family_ = "Inter";
  bool right_to_left_ = false;
  Handlers handlers_;
};

}  // namespace kuvo_client
