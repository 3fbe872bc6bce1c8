import QtQuick

// An insect.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.beetle
    viewbox_x: 0
    viewbox_y: 0
    viewbox_width: 24
    viewbox_height: 24
    fill: color
}
