import QtQuick

// A check mark in a circle.
Item {
    id: icon

    VectorIcon {
        width: icon.width
        height: icon.height
        viewbox_x: 3
        viewbox_y: 3
        viewbox_width: 34
        viewbox_height: 34
        commands: IconPaths.success_circle
        stroke: "#FAED5D"
        stroke_width: 2.5
        round_caps: true
    }

    VectorIcon {
        width: icon.width
        height: icon.height
        viewbox_x: 3
        viewbox_y: 3
        viewbox_width: 34
        viewbox_height: 34
        commands: IconPaths.success_check
        stroke: "#FAED5D"
        stroke_width: 2.5
        round_caps: true
    }
}
