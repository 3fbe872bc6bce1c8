/*
 * Turns row records into value lists and supplies the matching role names; RowListModel pairs them
 * by position alone.
 */
#include "src/core/ui/rows.h"

#include <QMetaProperty>

namespace kuvo_client {

// The order must equal the Q_PROPERTY order in ServerItem, since server_roles() reads that; a swap
// would show values under wrong names.
QVariantList ServerItem::values() const {
  return {name, city,       icon,       group_title, ping_text,  usage_text,     flag,
          id,   ping_level, globe_icon, has_flag,    is_premium, youtube_ad_free};
}

QVariantList AppRuleItem::values() const { return {exe_path, name}; }

QVariantList SiteRuleItem::values() const { return {value, label}; }

QVariantList AppSuggestionItem::values() const { return {icon, has_icon, initial, name, exe_path, selected}; }

QStringList server_roles() {
  // The gadget's own property list, so the two can never disagree.
  QStringList names;
  const QMetaObject& meta = ServerItem::staticMetaObject;
  // propertyOffset() skips inherited properties; name comes first, youtube_ad_free last.
  for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) names << meta.property(i).name();
  return names;
}

QStringList app_rule_roles() { return {"exe_path", "name"}; }

QStringList site_rule_roles() { return {"value", "label"}; }

QStringList app_suggestion_roles() { return {"icon", "has_icon", "initial", "name", "exe_path", "selected"}; }

}  // namespace kuvo_client
