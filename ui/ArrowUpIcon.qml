import QtQuick
import QtQuick.Shapes

// An upward arrow.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.arrow_up
    viewbox_x: 6
    viewbox_y: 5.5
    viewbox_width: 10
    viewbox_height: 11
    stroke: color
    stroke_width: 1.5
    cap_style: ShapePath.RoundCap
    join_style: ShapePath.RoundJoin
}
