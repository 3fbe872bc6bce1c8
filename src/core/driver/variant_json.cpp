/*
 * Converts between Qt variants and JSON by comparing the variant's exact QMetaType with a fixed
 * set of types. Going out, nested values recurse: a list model becomes an array of objects through
 * model_rows, which calls back into variant_to_json for every cell, and a ServerItem is walked
 * through its meta-object. Coming in, only four scalar types are accepted, and a mismatch is
 * returned as an error text instead of being coerced.
 */
#include "src/core/driver/variant_json.h"

#include <QMetaProperty>

#include "src/core/ui/row_list_model.h"
#include "src/core/ui/rows.h"

namespace kuvo_client {

namespace {

using json = nlohmann::json;

// Cell i of a row is named by role i, so a row must not hold more cells than the model has roles.
json model_rows(const RowListModel& model) {
  json rows = json::array();
  for (const QVariantList& row : model.rows()) {
    json object = json::object();
    for (qsizetype i = 0; i < row.size(); ++i)
      object[model.roles()[i].toStdString()] = variant_to_json(row[i]);
    rows.push_back(std::move(object));
  }
  return rows;
}

}  // namespace

json variant_to_json(const QVariant& value) {
  const QMetaType type = value.metaType();
  if (type == QMetaType::fromType<QString>()) return value.toString().toStdString();
  if (type == QMetaType::fromType<bool>()) return value.toBool();
  if (type == QMetaType::fromType<int>()) return value.toInt();
  if (type == QMetaType::fromType<float>() || type == QMetaType::fromType<double>()) return value.toDouble();
  if (type == QMetaType::fromType<QStringList>()) {
    json list = json::array();
    for (const QString& item : value.toStringList()) list.push_back(item.toStdString());
    return list;
  }
  if (type == QMetaType::fromType<QList<int>>()) return value.value<QList<int>>();
  if (type == QMetaType::fromType<ServerItem>()) {
    const ServerItem item = value.value<ServerItem>();
    json object = json::object();
    // Reading the properties through the meta-object means that a property added to ServerItem
    // shows up here with no change; propertyOffset skips inherited ones.
    const QMetaObject& meta = ServerItem::staticMetaObject;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
      object[meta.property(i).name()] = variant_to_json(meta.property(i).readOnGadget(&item));
    return object;
  }
  if (type == QMetaType::fromType<RowListModel*>()) {
    const RowListModel* model = value.value<RowListModel*>();
    return model ? model_rows(*model) : json();
  }
  // An empty variant and a type not listed above both end as JSON null, as does a null model
  // pointer.
  return nullptr;
}

std::expected<QVariant, std::string> json_to_variant(const json& value, QMetaType type) {
  if (type == QMetaType::fromType<QString>() && value.is_string())
    return QVariant(QString::fromStdString(value.get<std::string>()));
  if (type == QMetaType::fromType<bool>() && value.is_boolean()) return QVariant(value.get<bool>());
  if (type == QMetaType::fromType<int>() && value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    // A number outside int falls through to the error below: 2147483648 is refused, not wrapped to
    // a negative value.
    if (number >= INT32_MIN && number <= INT32_MAX) return QVariant(static_cast<int>(number));
  }
  if ((type == QMetaType::fromType<double>() || type == QMetaType::fromType<float>()) && value.is_number()) {
    QVariant number(value.get<double>());
    // Narrows to float when that is asked for, so the variant carries exactly the requested type.
    // A JSON integer such as 3 is accepted here too.
    number.convert(type);
    return number;
  }
  return std::unexpected(std::string("expected a value of type ") + type.name());
}

}  // namespace kuvo_client
