import QtQuick

// A trash can.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.trash
    viewbox_x: 0.8
    viewbox_y: 0
    viewbox_width: 10.41
    viewbox_height: 12
    fill: color
}
