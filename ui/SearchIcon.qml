import QtQuick

// A search glass: the lens below, the handle above.
Item {
    id: icon
    property color color: "#B9C2CB"

    VectorIcon {
        width: icon.width
        height: icon.height
        viewbox_x: 0.75
        viewbox_y: 0.75
        viewbox_width: 10.5
        viewbox_height: 10.5
        commands: IconPaths.search_lens
        stroke: icon.color
        stroke_width: 1
    }

    VectorIcon {
        width: icon.width
        height: icon.height
        viewbox_x: 0.75
        viewbox_y: 0.75
        viewbox_width: 10.5
        viewbox_height: 10.5
        commands: IconPaths.search_handle
        stroke: icon.color
        stroke_width: 1
    }
}
