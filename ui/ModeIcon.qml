import QtQuick

// The globe with a check badge of the selected routing mode.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.mode
    viewbox_x: 0
    viewbox_y: 0
    viewbox_width: 28
    viewbox_height: 28
    fill: color
}
