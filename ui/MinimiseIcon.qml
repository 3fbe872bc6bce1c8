import QtQuick
import QtQuick.Shapes

// The title bar's minimise bar.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.minimise
    viewbox_x: 0
    viewbox_y: 0
    viewbox_width: 24.04
    viewbox_height: 2
    stroke: color
    stroke_width: 2
    cap_style: ShapePath.FlatCap
    join_style: ShapePath.MiterJoin
}
