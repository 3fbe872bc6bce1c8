import QtQuick
import QtQuick.Shapes

// A chevron pointing left: round ends and tip.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.back
    viewbox_x: 0
    viewbox_y: 0
    viewbox_width: 11
    viewbox_height: 18
    stroke: color
    stroke_width: 2
    cap_style: ShapePath.RoundCap
    join_style: ShapePath.RoundJoin
}
