import QtQuick

// A globe drawn as filled segments.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.globe
    viewbox_x: 0
    viewbox_y: 0
    viewbox_width: 19.5
    viewbox_height: 19.5
    fill: color
}
