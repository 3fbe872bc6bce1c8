import QtQuick

// A cloud.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.cloud
    viewbox_x: 0
    viewbox_y: 0
    viewbox_width: 26
    viewbox_height: 17
    fill: color
}
