/*
 * Walks an item and its descendants depth first, building one JSON object per item with the
 * children nested inside. Optional values are read by property name through Qt's meta-object
 * system, so types defined in QML need no C++ class here, and a property the item lacks leaves no
 * key. The same design_space goes down through the recursion, which puts nested rects in one
 * coordinate system instead of their parents'.
 */
#include "ui/tests/probe.h"

#include <QAccessible>
#include <QColor>
#include <QFont>
#include <QRegularExpression>
#include <QVariant>

namespace kuvo_ui_bench {
namespace {

// Climbs past the item where the walk began up to the topmost parent: an item at 0.5 inside a
// parent at 0.5 gives 0.25.
double effective_opacity(const QQuickItem& item) {
  double opacity = 1;
  for (const QQuickItem* at = &item; at != nullptr; at = at->parentItem()) opacity *= at->opacity();
  return opacity;
}

// A QML component's type without the engine's per-run suffixes ("CloseIcon_QMLTYPE_25",
// "VectorIcon_QMLTYPE_1_QML_5").
std::string type_name(const QQuickItem& item) {
  QString name = QString::fromLatin1(item.metaObject()->className());
  // The group repeats up to the end of the name, so stacked suffixes go in one pass; a name
  // without them stays whole.
  name.remove(QRegularExpression(QStringLiteral("(_QML(TYPE)?_\\d+)+$")));
  return name.toStdString();
}

std::string text_of(const QVariant& value) { return value.toString().toStdString(); }

void add_colours(const QQuickItem& item, nlohmann::ordered_json& node) {
  for (const char* name : {"color", "fill", "stroke"}) {
    const QVariant value = item.property(name);
    // An unknown property name yields an invalid QVariant. HexArgb keeps the alpha, which the
    // plain name would drop.
    if (value.isValid() && value.canConvert<QColor>())
      node[name] = value.value<QColor>().name(QColor::HexArgb).toStdString();
  }
}

}  // namespace

nlohmann::ordered_json item_tree(const QQuickItem& item, const QQuickItem& design_space) {
  nlohmann::ordered_json node;
  node["objectName"] = item.objectName().toStdString();
  node["type"] = type_name(item);
  // For a rotated item this is the upright box around it, not its own width and height.
  const QRectF rect = item.mapRectToItem(&design_space, QRectF(0, 0, item.width(), item.height()));
  node["rect"] = {rect.x(), rect.y(), rect.width(), rect.height()};
  node["visible"] = item.isVisible();
  node["opacity"] = effective_opacity(item);
  node["enabled"] = item.isEnabled();
  if (const QVariant text = item.property("text"); text.isValid()) node["text"] = text_of(text);
  add_colours(item, node);
  if (const QVariant font = item.property("font"); font.isValid() && font.canConvert<QFont>()) {
    const QFont value = font.value<QFont>();
    node["font"] = {{"family", value.family().toStdString()},
                    {"pixel_size", value.pixelSize()},
                    {"weight", value.weight()}};
  }
  if (const QVariant cursor = item.property("cursorShape"); cursor.isValid()) node["cursor"] = cursor.toInt();
  // Qt's query takes a non-const object, hence the cast. Qt keeps ownership of the interface, so
  // it is not deleted here.
  if (QAccessibleInterface* accessible =
          QAccessible::queryAccessibleInterface(const_cast<QQuickItem*>(&item));
      accessible != nullptr) {
    if (const QString name = accessible->text(QAccessible::Name); !name.isEmpty())
      node["accessible_name"] = name.toStdString();
  }
  nlohmann::ordered_json children = nlohmann::ordered_json::array();
  for (const QQuickItem* child : item.childItems()) children.push_back(item_tree(*child, design_space));
  if (!children.empty()) node["children"] = std::move(children);
  return node;
}

}  // namespace kuvo_ui_bench
