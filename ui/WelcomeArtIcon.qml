import QtQuick

// The welcome illustration: one winding band.
VectorIcon {
    // The icon's colour: transparent, so nothing is drawn until the screen sets it.
    property color color: "transparent"

    commands: IconPaths.welcome_art
    viewbox_x: 0
    viewbox_y: 0
    viewbox_width: 151
    viewbox_height: 284
    fill: color
}
