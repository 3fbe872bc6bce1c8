import QtQuick

// The busy indicator: a three-quarter arc that turns once every 720 ms from the moment
// it is created. The arc is fitted into the box by "contain" and centred; the box turns
// about its centre. A NumberAnimation, not an Animator, so the animation clock drives it.
Item {
    id: spinner

    property color color: "#FAED5D"
    property real angle

    implicitWidth: 32
    implicitHeight: 32

    Item {
        objectName: "spinner_rotation"
        width: spinner.width
        height: spinner.height
        rotation: spinner.angle

        VectorIcon {
            readonly property real side: Math.min(spinner.width, spinner.height)

            objectName: "spinner_arc"
            x: (spinner.width - side) / 2
            y: (spinner.height - side) / 2
            width: side
            height: side
            commands: IconPaths.spinner_arc
            viewbox_width: 32
            viewbox_height: 32
            stroke: spinner.color
            stroke_width: 2.6
            round_caps: true
        }
    }

    NumberAnimation on angle {
        from: 0
        to: 360
        duration: 720
        loops: Animation.Infinite
        running: true
    }
}
