import QtQuick

// An i in a ring.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.info
    viewbox_x: 2
    viewbox_y: 2
    viewbox_width: 20
    viewbox_height: 20
    fill: color
}
