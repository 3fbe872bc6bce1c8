import QtQuick

// A key; its outline is open (even-odd).
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.key
    viewbox_x: 2
    viewbox_y: 1.52
    viewbox_width: 11.23
    viewbox_height: 12.98
    fill: color
}
