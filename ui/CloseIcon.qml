import QtQuick
import QtQuick.Shapes

// A cross of two diagonals.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.close
    viewbox_x: 0.71
    viewbox_y: 0.71
    viewbox_width: 10
    viewbox_height: 10
    stroke: color
    stroke_width: 2
    cap_style: ShapePath.RoundCap
    join_style: ShapePath.RoundJoin
}
