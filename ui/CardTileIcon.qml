import QtQuick

// A card with a stripe on a rounded tile.
Item {
    id: icon

    VectorIcon {
        width: icon.width
        height: icon.height
        viewbox_x: 0
        viewbox_y: 0
        viewbox_width: 48
        viewbox_height: 48
        commands: IconPaths.card_tile
        fill: "#3D4046"
    }

    VectorIcon {
        width: icon.width
        height: icon.height
        viewbox_x: 0
        viewbox_y: 0
        viewbox_width: 48
        viewbox_height: 48
        commands: IconPaths.card
        stroke: "#B9C2CB"
        stroke_width: 1.5
    }
}
