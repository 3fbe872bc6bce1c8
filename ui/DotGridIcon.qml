import QtQuick
import QtQuick.Shapes

// Nine dots on a three-by-three grid.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.dot_grid
    viewbox_x: 0.5
    viewbox_y: 0.5
    viewbox_width: 15
    viewbox_height: 15
    stroke: color
    stroke_width: 1
    cap_style: ShapePath.FlatCap
    join_style: ShapePath.RoundJoin
}
