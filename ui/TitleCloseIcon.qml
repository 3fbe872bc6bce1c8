import QtQuick
import QtQuick.Shapes

// The title bar's close cross.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.title_close
    viewbox_x: 0.71
    viewbox_y: 0.71
    viewbox_width: 17
    viewbox_height: 17
    stroke: color
    stroke_width: 2
    cap_style: ShapePath.FlatCap
    join_style: ShapePath.MiterJoin
}
