import QtQuick

// A globe outline: ring, meridian and parallel.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.globe_outline
    viewbox_x: 0
    viewbox_y: 0
    viewbox_width: 19.5
    viewbox_height: 19.5
    fill: color
}
