import QtQuick

// A check mark.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.check
    viewbox_x: 3.41
    viewbox_y: 5.59
    viewbox_width: 17.59
    viewbox_height: 13.41
    fill: color
}
