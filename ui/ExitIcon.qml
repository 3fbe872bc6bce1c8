import QtQuick

// A door frame with an arrow leaving it to the left.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.exit
    viewbox_x: 0
    viewbox_y: 0
    viewbox_width: 18
    viewbox_height: 19
    fill: color
}
