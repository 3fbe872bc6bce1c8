import QtQuick

// An envelope: the body below, the flap above.
Item {
    id: icon

    VectorIcon {
        width: icon.width
        height: icon.height
        viewbox_x: 0
        viewbox_y: 0
        viewbox_width: 17.5
        viewbox_height: 13.06
        commands: IconPaths.mail_body
        fill: "#FAED5D"
        stroke: "#FAED5D"
        stroke_width: 1.5
        round_caps: true
    }

    VectorIcon {
        width: icon.width
        height: icon.height
        viewbox_x: 0
        viewbox_y: 0
        viewbox_width: 17.5
        viewbox_height: 13.06
        commands: IconPaths.mail_flap
        stroke: "#191919"
        stroke_width: 1.5
        round_caps: true
    }
}
