import QtQuick

// Two overlapping sheets; the front one is open (even-odd).
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.copy
    viewbox_x: 0
    viewbox_y: 0
    viewbox_width: 12
    viewbox_height: 14
    fill: color
}
