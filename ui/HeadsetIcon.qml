import QtQuick

// A headset.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.headset
    viewbox_x: 0
    viewbox_y: 0
    viewbox_width: 17.5
    viewbox_height: 20.41
    fill: color
}
