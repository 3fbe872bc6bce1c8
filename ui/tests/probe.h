#pragma once
// The probe: the live item tree as JSON, for tests and for kuvo-ui-shot. Each item
// gives its objectName, type, rect in design coordinates, effective visibility and
// opacity, and where it has them its text, colours, font, enabled state, cursor and
// accessible name.
#include <QQuickItem>
#include <nlohmann/json.hpp>

namespace kuvo_ui_bench {

// `design_space` is the item whose coordinates are design coordinates (the host).
nlohmann::ordered_json item_tree(const QQuickItem& item, const QQuickItem& design_space);

}  // namespace kuvo_ui_bench
