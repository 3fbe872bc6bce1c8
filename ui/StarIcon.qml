import QtQuick

// A five-pointed star, point up.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.star
    viewbox_x: 1.6
    viewbox_y: 2.6
    viewbox_width: 20.8
    viewbox_height: 20
    fill: color
}
