import QtQuick

// A paper plane.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.plane
    viewbox_x: 0
    viewbox_y: 0
    viewbox_width: 18
    viewbox_height: 15
    fill: color
}
