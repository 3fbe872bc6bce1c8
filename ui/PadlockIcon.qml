import QtQuick

// A closed padlock; the opening under the shackle is a hole.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.padlock
    viewbox_x: 0
    viewbox_y: 0
    viewbox_width: 14
    viewbox_height: 19
    fill: color
}
