#pragma once
// The row records of the UI's lists, with their field names (the models' role names).
// Image fields hold image:// URLs, or "" for no image.
#include <QObject>
#include <QString>
#include <QVariantList>

namespace kuvo_client {

// A row of the server list and the selected location.
struct ServerItem {
  Q_GADGET
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QString city MEMBER city)
  Q_PROPERTY(QString icon MEMBER icon)
  Q_PROPERTY(QString group_title MEMBER group_title)
  Q_PROPERTY(QString ping_text MEMBER ping_text)
  Q_PROPERTY(QString usage_text MEMBER usage_text)
  Q_PROPERTY(QString flag MEMBER flag)
  Q_PROPERTY(int id MEMBER id)
  Q_PROPERTY(int ping_level MEMBER ping_level)
  Q_PROPERTY(bool globe_icon MEMBER globe_icon)
  Q_PROPERTY(bool has_flag MEMBER has_flag)
  Q_PROPERTY(bool is_premium MEMBER is_premium)
  Q_PROPERTY(bool youtube_ad_free MEMBER youtube_ad_free)

 public:
  QString name;
  QString city;
  QString icon;
  QString group_title;
  QString ping_text;
  QString usage_text;
  QString flag;
  int id = 0;  // the location id's low 32 bits
  int ping_level = 0;
  bool globe_icon = false;
  bool has_flag = false;
  bool is_premium = false;
  bool youtube_ad_free = false;

  QVariantList values() const;
  friend bool operator==(const ServerItem&, const ServerItem&) = default;
};

struct AppRuleItem {
  QString exe_path;
  QString name;
  QVariantList values() const;
};

struct SiteRuleItem {
  QString value;
  QString label;
  QVariantList values() const;
};

struct AppSuggestionItem {
  QString icon;
  bool has_icon = false;
  QString initial;
  QString name;
  QString exe_path;
  bool selected = false;
  QVariantList values() const;
};

// Field names in the order of values().
QStringList server_roles();
QStringList app_rule_roles();
QStringList site_rule_roles();
QStringList app_suggestion_roles();

}  // namespace kuvo_client

Q_DECLARE_METATYPE(kuvo_client::ServerItem)
