import QtQuick

// A house with a door opening.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.house
    viewbox_x: 0
    viewbox_y: 0
    viewbox_width: 19
    viewbox_height: 19.68
    fill: color
}
