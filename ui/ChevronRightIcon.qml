import QtQuick
import QtQuick.Shapes

// A chevron pointing right: square ends, sharp tip.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.chevron_right
    viewbox_x: 0.7071
    viewbox_y: 0.7071
    viewbox_width: 6
    viewbox_height: 12
    stroke: color
    stroke_width: 2
    cap_style: ShapePath.FlatCap
    join_style: ShapePath.MiterJoin
}
